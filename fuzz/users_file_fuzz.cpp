// Any bytes as a users file: loading never crashes, and saving what was
// loaded, then loading that again, gives the same records, every damaged line
// byte for byte. A second save writes exactly what the first one did.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "stores/users_file/users_file.h"
#include "fuzz_support.h"

namespace {

std::string scratch;

void load(const std::string& path, ClientList& list) {
  std::string why;
  if (!read_users_file(path, list, why, false)) fail("cannot read " + path + ": " + why);
}

// A price as it reads back after being written with six decimals.
float as_written(float price) {
  char text[96];
  std::snprintf(text, sizeof text, "%f", static_cast<double>(price));
  return std::strtof(text, nullptr);
}

void expect_same(const userprofile* a, const userprofile* b) {
  for (int i = 0; a != nullptr || b != nullptr; ++i, a = a->next, b = b->next) {
    std::string where = "record " + std::to_string(i);
    if (a == nullptr || b == nullptr) fail(where + ": the lists differ in length");
    if (is_account(*a) != is_account(*b)) fail(where + ": a damaged line became an account or back");
    if (!is_account(*a)) {
      if (damaged_line(*a) != damaged_line(*b)) fail(where + ": a damaged line changed");
      continue;
    }
    if (a->user_fname != b->user_fname || a->user_password != b->user_password || a->user_place != b->user_place ||
        a->user_numtick != b->user_numtick)
      fail(where + ": a text or count changed");
    if (!(as_written(a->ticket_price) == b->ticket_price)) fail(where + ": the price changed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  scratch = make_scratch_dir();
  std::atexit([] { remove_tree(scratch); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string original = scratch + "/original.txt";
  const std::string saved = scratch + "/saved.txt";
  write_bytes(original, input);
  ClientList first_list;
  load(original, first_list);
  const userprofile* first = first_list.head;

  // Each damaged line must stand in the input exactly as it was kept.
  for (const userprofile* r = first; r != nullptr; r = r->next) {
    if (!is_account(*r) && input.find(damaged_line(*r)) == std::string::npos)
      fail("a damaged line is not what the file held");
  }

  std::string why;
  if (!write_users_file(saved, first, why)) fail("save failed: " + why);
  const std::string saved_bytes = read_bytes(saved);
  ClientList second_list;
  load(saved, second_list);
  const userprofile* second = second_list.head;
  expect_same(first, second);
  if (!write_users_file(saved, second, why)) fail("second save failed: " + why);
  if (read_bytes(saved) != saved_bytes) fail("saving what was loaded changed the file");
  return 0;
}

/*
 * Answers questions about a fixed table of packages built into the program. Price, name and
 * existence by code all go through one linear search, so they agree on what counts as a match. The
 * brochure and the code list walk the same table from the top, which gives both the same order.
 */
#include "tours/catalogue.h"

#include <cstdio>

#include "console/console.h"

namespace {

// Both pointers refer to string literals, so views handed to callers stay valid for the whole run.
struct Package {
  const char* code;
  const char* name;
  float price;
};

constexpr Package kPackages[] = {
    {"AA", "Isla Gigantis Tours", 3000},
    {"BB", "Mag-Aso Falls Tours", 5000},
    {"CC", "Mambukal Resort Tours", 2000},
    {"DD", "Boracay Beach Resort", 10000},
    {"EE", "Whispering Palms Island Resort", 12000},
    {"FF", "La Vista Highlands", 5000},
    {"GG", "Punta Bulata Resort & Spa", 7000},
    {"HH", "Big BamBoo Beach Resort", 8000},
    {"II", "Nature's Village Resort", 12000},
    {"JJ", "Artistic Diving & Beach Resort", 14000},
};

// Compares contents, not pointers: "aa" and "AA " both miss "AA". Null means no match, and callers
// test for it.
const Package* find_package(std::string_view code) {
  for (const Package& package : kPackages) {
    if (code == package.code) return &package;
  }
  return nullptr;
}

}  // namespace

void ShowBrochure() {
  clear_screen();
  std::puts("\tPRICE LIST");
  std::puts("=============================");
  int row = 1;
  for (const Package& package : kPackages) {
    // The brochure alone shows prices without decimals.
    std::printf("%d. %s - %s - P %.0f\n", row++, package.code, package.name, static_cast<double>(package.price));
  }
}

std::optional<float> price_for_code(std::string_view code) {
  const Package* package = find_package(code);
  if (package == nullptr) return std::nullopt;
  return package->price;
}

bool is_tour_code(std::string_view code) { return find_package(code) != nullptr; }

std::vector<std::string_view> tour_codes() {
  std::vector<std::string_view> codes;
  for (const Package& package : kPackages) codes.push_back(package.code);
  return codes;
}

std::string_view package_name(std::string_view code) {
  const Package* package = find_package(code);
  return package == nullptr ? std::string_view() : package->name;
}

#include "accounts/userprofile.h"

#include "accounts/login_state.h"

userprofile* find_client(userprofile* head, const std::string& name) {
  for (userprofile* record = head; record != nullptr; record = record->next) {
    if (is_account(*record) && record->user_fname == name) return record;
  }
  return nullptr;
}

userprofile* find_current_client(userprofile* head) { return find_client(head, current_client); }

void free_list(userprofile* head) {
  while (head != nullptr) {
    userprofile* next = head->next;
    delete head;
    head = next;
  }
}

#include "accounts/userprofile.h"

#include "accounts/login_state.h"

userprofile* find_client(userprofile* head, const std::string& name) {
  for (userprofile* record = head; record != nullptr; record = record->next) {
    // The name first: a kept damaged line has none, and its own field lies
    // further into the record, so most records cost one cache line less.
    if (record->user_fname == name && is_account(*record)) return record;
  }
  return nullptr;
}

userprofile* last_record(userprofile* head) {
  while (head != nullptr && head->next != nullptr) head = head->next;
  return head;
}

userprofile* find_current_client(userprofile* head) { return find_client(head, current_client); }

void free_list(userprofile* head) {
  while (head != nullptr) {
    userprofile* next = head->next;
    delete head;
    head = next;
  }
}

#include "accounts/userprofile.h"

userprofile* find_client(userprofile* head, const std::string& name) {
  for (userprofile* record = head; record != nullptr; record = record->next) {
    // The name first: a kept damaged line has none, and its own field lies
    // further into the record, so most records cost one cache line less.
    if (record->user_fname == name && is_account(*record)) return record;
  }
  return nullptr;
}

void copy_account(const userprofile& from, userprofile& to) {
  to.user_fname = from.user_fname;
  to.user_password = from.user_password;
  to.user_place = from.user_place;
  to.ticket_price = from.ticket_price;
  to.user_numtick = from.user_numtick;
}

void free_list(userprofile* head) {
  while (head != nullptr) {
    userprofile* next = head->next;
    delete head;
    head = next;
  }
}

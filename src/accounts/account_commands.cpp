#include "accounts/account_commands.h"

#include <cstdio>
#include <string>

#include "accounts/login_state.h"
#include "accounts/password.h"
#include "accounts/users_file.h"
#include "console/console.h"

userprofile* Adding_Client(userprofile* head) {
  discard_pending_input();
  std::puts("Enter Username or Email");
  std::string name = read_word();
  if (find_client(head, name) != nullptr) {
    std::puts("That email already exists");
    return head;
  }
  discard_pending_input();
  std::puts("Enter password");
  std::string token = hash_password(read_password());
  if (token.empty()) return head;

  auto* record = new userprofile;
  record->user_fname = name;
  record->user_password = token;
  record->user_place = "N/A";
  userprofile* tail = last_record(head);
  (tail == nullptr ? head : tail->next) = record;
  WriteToFile(head);
  return head;
}

void login_client(userprofile* head) {
  discard_pending_input();
  std::puts("\n");
  std::fputs("\t\tEnter Email/Username:\n\t\t", stdout);
  std::string client_username = read_word();
  discard_pending_input();
  std::fputs("\n\t\tEnter Password:\n\t\t", stdout);
  std::string client_password = read_password();

  // Only the first account of that name counts, so an unknown name costs no
  // hashing and a known one exactly one verification.
  userprofile* record = find_client(head, client_username);
  if (record == nullptr) {
    std::puts("Sorry, no such user record was found");
    return;
  }
  if (!password_matches(client_password, record->user_password)) {
    std::puts("Password mismatch");
    return;
  }
  currentwindow = login_system;
  current_client = client_username;
  std::puts("\n\t\tLogin successful!");
  wait_for_key();
}

void changing_pass(userprofile* head) {
  discard_pending_input();
  std::puts("Enter your current password to continue:");
  std::string passcurr = read_password();
  userprofile* record = find_current_client(head);
  if (record == nullptr) return;
  if (password_matches(passcurr, record->user_password)) {
    std::puts("Enter new password:");
    std::string token = hash_password(read_password());
    if (!token.empty()) record->user_password = token;
  }
  WriteToFile(head);
}

void logout_client() {
  if (currentwindow == main_menu || current_client.empty()) {
    std::puts("You must be logged in to logout");
    return;
  }
  current_client.clear();
  currentwindow = main_menu;
  std::puts("You have been successfully logged out");
}

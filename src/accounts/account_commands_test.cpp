#include "accounts/account_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "accounts/login_state.h"
#include "accounts/password.h"
#include "fixtures.h"

namespace {

// One account, ann, whose password is kept as given; a replacement by a
// token answers as told, and is kept for the test to see.
class OneAccount : public AccountStore {
 public:
  OneAccount(std::string password, Change answer) : password_(std::move(password)), answer_(answer) {}

  Found find(std::string_view name, userprofile& account) override {
    if (name != "ann") return Found::kNo;
    account.user_fname = "ann";
    account.user_password = password_;
    account.user_place = "N/A";
    return Found::kYes;
  }
  Change replace_by_token(std::string_view name, std::string_view old, std::string_view token) override {
    replaced_name = name;
    replaced_old = old;
    replaced_token = token;
    return answer_;
  }
  Change add(const userprofile&) override { return Change::kNotStored; }
  Change book(std::string_view, std::string_view, float, int32_t) override { return Change::kNotStored; }
  Change cancel(std::string_view, const std::vector<std::string_view>&, userprofile&) override {
    return Change::kNotStored;
  }
  Change set_password(std::string_view, std::string_view, std::string_view) override { return Change::kNotStored; }
  void rewrite() override {}
  Change reset_password(std::string_view, std::string_view) override { return Change::kNotStored; }
  bool tally_bookings(const std::vector<std::string_view>&, BookingTallies&) override { return false; }
  // No failed logins: the login goes on to the password.
  bool login_failures(std::string_view, LoginFailures& failures) override {
    failures = {};
    return true;
  }
  Change count_login_failure(std::string_view, LoginFailures&) override { return Change::kNotStored; }
  Change clear_login_failures(std::string_view) override { return Change::kDone; }
  bool count_held_back(int64_t&) override { return false; }
  Change remove_account(std::string_view, userprofile&) override { return Change::kNotStored; }
  bool record(const HistoryEvent&) override { return true; }
  bool list_history(std::string_view, std::string_view, const EventSink&) override { return false; }

  std::string replaced_name, replaced_old, replaced_token;

 private:
  std::string password_;
  Change answer_;
};

// Standard input from text, for the dialogue's reads, while it lives.
class TypedInput {
 public:
  explicit TypedInput(const std::string& text) : saved_(dup(STDIN_FILENO)) {
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    EXPECT_EQ(write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(ends[1]);
    dup2(ends[0], STDIN_FILENO);
    close(ends[0]);
  }
  ~TypedInput() {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

// A login proves a password kept in the clear or as an older scheme's hash
// and hands the store its Argon2id token. The client is logged in whatever
// the store answers; standard error tells what became of the token: nothing
// when it was stored or when the password had changed meanwhile, that it
// stays as it was when it could not be stored, and that it may have been
// stored when the store could not learn whether it was.
TEST(LoginReplacement, WhatBecameOfTheTokenIsToldTruly) {
  const std::string unconfirmed_clear =
      "zandorik: a password kept in the clear was sent to be stored hashed at login, but whether it was could not "
      "be learnt; the next login stores it hashed if it was not\n";
  const std::string failed_clear =
      "zandorik: a password kept in the clear could not be stored hashed at login; it stays so for now\n";
  const std::string unconfirmed_older =
      "zandorik: a password kept as an older scheme's hash was sent to be replaced by an Argon2id token at login, "
      "but whether it was could not be learnt; the next login replaces it if it was not\n";
  const std::string failed_older =
      "zandorik: a password kept as an older scheme's hash could not be replaced by an Argon2id token at login; it "
      "stays so for now\n";
  const std::string older = older_hash("$1$", "pw");
  const struct {
    std::string stored;
    Change answer;
    std::string err;
  } cases[] = {
      {"pw", Change::kDone, ""},
      {"pw", Change::kRefused, ""},
      {"pw", Change::kNoAccount, ""},
      {"pw", Change::kUnconfirmed, unconfirmed_clear},
      {"pw", Change::kUnreachable, failed_clear},
      {"pw", Change::kNotStored, failed_clear},
      {older, Change::kDone, ""},
      {older, Change::kRefused, ""},
      {older, Change::kUnconfirmed, unconfirmed_older},
      {older, Change::kUnreachable, failed_older},
      {older, Change::kNotStored, failed_older},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored + " answered " + std::to_string(static_cast<int>(c.answer)));
    OneAccount accounts(c.stored, c.answer);
    {
      TypedInput typed("ann\npw\n");
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      login_client(accounts);
      const std::string err = testing::internal::GetCapturedStderr();
      const std::string out = testing::internal::GetCapturedStdout();
      EXPECT_NE(out.find("Login successful!"), std::string::npos) << out;
      EXPECT_EQ(err, c.err);
    }
    EXPECT_EQ(current_client, "ann");
    EXPECT_EQ(accounts.replaced_name, "ann");
    EXPECT_EQ(accounts.replaced_old, c.stored);
    EXPECT_TRUE(is_argon2id_token(accounts.replaced_token) && password_matches("pw", accounts.replaced_token))
        << accounts.replaced_token;
    current_client.clear();
    currentwindow = main_menu;
  }
}

}  // namespace

// Stored form of passwords: Argon2id hash tokens made by libsodium.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/progress.h"
#include "accounts/userprofile.h"

// Whether a stored password field is a hash token rather than a clear password
// from an older file.
bool is_password_token(std::string_view stored);
bool is_password_token(const PasswordText& stored);

// A fresh token for the typed password, with a new random salt. Throws
// std::bad_alloc when the memory for hashing cannot be had.
std::string hash_password(std::string_view typed);

// Whether typed is the password behind stored: verified against a token, or
// compared exactly with a clear password from an older file. Throws
// std::bad_alloc when the memory for the check cannot be had, which is never
// answered as a wrong password.
bool password_matches(std::string_view typed, std::string_view stored);
bool password_matches(std::string_view typed, const PasswordText& stored);

// How many workers may hash at once: no more than the cores, nor than a
// quarter of the available bytes holds hashes of per_hash bytes each, and
// never fewer than one.
std::size_t hashing_threads(std::size_t cores, std::uint64_t available, std::size_t per_hash);

// The most workers the tuning setting text (ZANDORIK_HASH_WORKERS) allows:
// its value when it is a whole number from 1 up, else no bound of its own.
std::size_t hashing_workers_allowed(const char* setting);

// Hashes each of clear into tokens, at the same place, in as many worker
// processes as the cores, the memory available and ZANDORIK_HASH_WORKERS
// allow; a token that could not be made for lack of memory stays empty.
// progress, when set, hears from the calling thread how many are done, as
// what. REQUIRES: no other thread of the program runs, as the workers are
// forked.
void hash_passwords(const std::vector<std::string_view>& clear, std::vector<std::string>& tokens, const char* what,
                    const ProgressReport& progress);

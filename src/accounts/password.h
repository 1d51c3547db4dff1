// Stored form of passwords: Argon2id hash tokens made by libsodium, and the
// hashes of older schemes that a login verifies and replaces by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/progress.h"
#include "accounts/userprofile.h"

// Whether a stored password field is a hash rather than a clear password
// from an older file: an Argon2id token, an Argon2i one as libsodium writes
// it, or a bcrypt, SHA-crypt, md5crypt, yescrypt, gost-yescrypt or scrypt
// hash of exactly its scheme's form that libxcrypt verifies. Never DES's
// thirteen characters, which any clear password may be.
bool is_password_token(std::string_view stored);
bool is_password_token(const PasswordText& stored);

// Whether stored is an Argon2id token, the form every password is given;
// a clear password or an older scheme's hash is replaced by one at its
// owner's next login.
bool is_argon2id_token(std::string_view stored);
bool is_argon2id_token(const PasswordText& stored);

// A fresh token for the typed password, with a new random salt. Throws
// std::bad_alloc when the memory for hashing cannot be had.
std::string hash_password(std::string_view typed);

// Whether typed is the password behind stored: verified against a token or
// hash (one that asks for more than a login may spend, an Argon2 token past
// 1 GiB or 4 GiB of passes, bcrypt past cost 16, SHA-crypt past 16 million
// rounds, is not tried: false, said on standard error), or compared exactly
// with a clear password from an older file. Throws std::bad_alloc when the memory for the
// check cannot be had, which is never answered as a wrong password.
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

// Stored form of passwords: Argon2id hash tokens made by libsodium.
#pragma once

#include <string>

// Whether a stored password field is a hash token rather than a clear password
// from an older file.
bool is_password_token(const std::string& stored);

// A fresh token for the typed password, with a new random salt; empty when
// hashing failed (said on standard error), which callers treat as no change.
std::string hash_password(const std::string& typed);

// Whether typed is the password behind stored: verified against a token, or
// compared exactly with a clear password from an older file.
bool password_matches(const std::string& typed, const std::string& stored);

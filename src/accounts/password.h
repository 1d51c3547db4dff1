// Stored form of passwords: Argon2id hash tokens made by libsodium.
#pragma once

#include <string>
#include <string_view>

// Whether a stored password field is a hash token rather than a clear password
// from an older file.
bool is_password_token(std::string_view stored);

// A fresh token for the typed password, with a new random salt; empty when
// hashing failed (said on standard error), which callers treat as no change.
std::string hash_password(std::string_view typed);

// Whether typed is the password behind stored: verified against a token, or
// compared exactly with a clear password from an older file.
bool password_matches(std::string_view typed, std::string_view stored);

// Protection of small secrets (API keys) at rest, tied to the current user.
//
// A secret is sealed with libsodium's crypto_secretbox under a 32-byte key that lives in
// a per-user key file, by default ~/.config/quorvel/user.key (the home folder comes from
// the password database, not from $HOME). The key file is created on first use: folder
// 0700, file 0600. Before every use the file must be a regular file owned by the effective
// user with no group or other permission bits and exactly 32 bytes long, and its folder
// must belong to that user and be writable by nobody else; otherwise protection fails and
// nothing is sealed or opened.
//
// Sealed blob: "QVP1" (4 bytes) + nonce (24 bytes) + secretbox output (16-byte MAC, then
// the ciphertext), so 44 bytes more than the secret.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tivra::platform {

// Seals `plain` under the user key, creating the key file when it does not exist.
// No value when the key cannot be created or read safely; `why`, when given, then
// receives the reason in words ("the key file <path> can be read or written by other
// users").
std::optional<std::string> user_protect(std::string_view plain, std::string* why = nullptr);

// Opens a blob made by user_protect. No value when the blob is malformed, was sealed under
// another key, or the key file is missing or unsafe (a missing key is never created here).
std::optional<std::string> user_unprotect(std::string_view blob);

// The key file in use: the test override when one is set, else the per-user default
// (empty when the user's home folder cannot be found).
std::string user_key_path();

// The effective user's home folder from the password database (not from $HOME); empty
// when it cannot be found or is not an absolute path.
std::string user_home_folder();

// Tests point the key file elsewhere so that they never touch the real home folder;
// an empty path restores the default.
void set_user_key_path_for_tests(std::string path);

}  // namespace tivra::platform

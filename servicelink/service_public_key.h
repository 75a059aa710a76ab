// Which public key the manager trusts to sign the service's session exchange: the key pair
// made for this build (its public half is compiled in), unless the environment variable
// TOLVA_SERVICE_PUBLIC_KEY or the setting passed to setServicePublicKeyFile names a PEM file
// of another deployment's key. Thread-safe: the configured path is guarded by a lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace CV {

inline constexpr const char* kServicePublicKeyEnv = "TOLVA_SERVICE_PUBLIC_KEY";

// The public half of this build's session-signing key, in PEM form (generated source).
const char* builtInServicePublicKeyPem();

// The file named by the setting (empty path: none). The environment variable wins over it.
void setServicePublicKeyFile(const std::filesystem::path& pemFile);

// The PEM text in use. Nothing when a key file is configured but cannot be read: the
// configured key then stands for "trust nothing", never for the built-in one.
std::optional<std::string> servicePublicKeyPem();

}  // namespace CV

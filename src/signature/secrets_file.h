#pragma once
// The endpoints' signing secrets, kept in one file of the configuration
// folder with the care the login gets: the folder 0700, the file 0600,
// written beside and renamed. Nothing here ever prints a secret.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "signature/scheme.h"

namespace zv::signature {

struct EndpointSecret {
  std::string endpoint;  // as it was given: the endpoint's slug, name or ID
  SchemeConfig config;
  std::string secret;
  // The account's ID and name of the endpoint, when it could be looked up:
  // deliveries carry those, not the slug.
  std::string id{};
  std::string name{};
};

struct Secrets {
  std::vector<EndpointSecret> entries;

  // The entry for a delivery of the endpoint with this name and ID.
  const EndpointSecret* forDelivery(std::string_view endpointName, std::string_view endpointID) const;
  // The entry stored under exactly this name.
  const EndpointSecret* find(std::string_view endpoint) const;
  // The entry this text names: as stored, or its endpoint's ID or name.
  const EndpointSecret* named(std::string_view endpoint) const;
  // Adds the entry or replaces the one of the same endpoint.
  void set(EndpointSecret e);
  // False when there was none.
  bool remove(std::string_view endpoint);
};

std::string secretsPath(const std::string& configDir);

// A missing file is an empty set of secrets.
Result<Secrets> loadSecrets(const std::string& path);
Result<void> saveSecrets(const std::string& path, const Secrets& s);

std::string encodeSecrets(const Secrets& s);
Result<Secrets> decodeSecrets(std::string_view text);

}  // namespace zv::signature

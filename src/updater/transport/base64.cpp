#include "updater/transport/base64.h"

#include <sodium.h>

namespace orvanta {

std::string basic_authorization(std::string_view user, std::string_view password) {
  std::string credentials;
  credentials.reserve(user.size() + 1 + password.size());
  credentials.append(user);
  credentials += ':';
  credentials.append(password);
  constexpr std::string_view kScheme = "Basic ";
  std::string header(kScheme);
  // The encoded length counts libsodium's final NUL, dropped afterwards.
  header.resize(kScheme.size() + sodium_base64_encoded_len(credentials.size(), sodium_base64_VARIANT_ORIGINAL));
  sodium_bin2base64(header.data() + kScheme.size(), header.size() - kScheme.size(),
                    reinterpret_cast<const unsigned char*>(credentials.data()), credentials.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  header.pop_back();
  return header;
}

}  // namespace orvanta

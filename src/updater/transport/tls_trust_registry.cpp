// The contexts of the transport's trust, one per root list and process,
// whatever TLS library reads the list.
#include <map>
#include <memory>
#include <mutex>

#include "orvanta_ca_bundle.h"
#include "platform/platform.h"
#include "tls_trust_context.h"
#include "updater/transport/tls_trust.h"

namespace orvanta::detail {
namespace {

void lock_shared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<TrustContext*>(user)->locks[data].lock();
}

void unlock_shared(CURL*, curl_lock_data data, void* user) { static_cast<TrustContext*>(user)->locks[data].unlock(); }

std::unique_ptr<TrustContext> make_context(std::string pem) {
  auto ctx = read_trust(std::move(pem));
  if (!ctx) return nullptr;
  ctx->share = curl_share_init();
  curl_share_setopt(ctx->share, CURLSHOPT_LOCKFUNC, lock_shared);
  curl_share_setopt(ctx->share, CURLSHOPT_UNLOCKFUNC, unlock_shared);
  curl_share_setopt(ctx->share, CURLSHOPT_USERDATA, ctx.get());
  curl_share_setopt(ctx->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(ctx->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  return ctx;
}

struct Registry {
  std::mutex mutex;
  std::unique_ptr<TrustContext> built_in;
  // Keyed by the file's content: a test may write another CA to the same path.
  std::map<std::string, std::unique_ptr<TrustContext>> files;
};

// Never destroyed: detached worker threads may still be mid-request while
// the process exits.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

Result<TrustContext*> trust_context(const std::optional<std::string>& ca_file) {
  Registry& r = registry();
  if (!ca_file) {
    std::lock_guard lock(r.mutex);
    if (!r.built_in) {
      r.built_in = make_context(std::string(reinterpret_cast<const char*>(CA_BUNDLE_PEM), CA_BUNDLE_PEM_SIZE));
      if (!r.built_in) return fail("the built-in list of root authorities is empty");
    }
    return r.built_in.get();
  }
  std::string error;
  auto pem = platform::read_file_bytes(platform::path_from_utf8(*ca_file), &error);
  if (!pem) return fail("CA file " + *ca_file + ": " + error);
  std::lock_guard lock(r.mutex);
  auto& slot = r.files[*pem];
  if (!slot) {
    slot = make_context(*pem);
    if (!slot) {
      r.files.erase(*pem);
      return fail("CA file " + *ca_file + ": no certificate found");
    }
  }
  return slot.get();
}

}  // namespace orvanta::detail

/*
 * Turns a peer's certificate name and address into two answers: whether it may command, and the
 * identity its commands are recorded with. PeerCommonName yields the name that MayCommand and
 * CommandIdentity take; when it is empty, both go by the address. The functions share no state.
 */
#include "service/command_access.h"

#include <algorithm>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/format.h"

namespace relay::service {

namespace {
constexpr std::string_view kCommonNamePrefix = "cn:";
}  // namespace

Result<CommandAllow> ParseCommandAllow(const std::vector<std::string>& entries) {
  CommandAllow out;
  for (const auto& entry : entries) {
    if (entry.starts_with(kCommonNamePrefix)) {
      std::string name = entry.substr(kCommonNamePrefix.size());
      if (name.empty()) return Fail(errs::New(Format("iec104.commandAllow: \"%s\" names no common name", entry)));
      out.commonNames.push_back(std::move(name));
      continue;
    }
    // Parsed one entry at a time so that the error can quote the entry at fault.
    auto network = ParseAllowList({entry});
    if (!network) {
      return Fail(
          errs::New(Format("iec104.commandAllow: \"%s\" is neither an address, a CIDR range nor cn:<name>", entry)));
    }
    out.networks.push_back(network->front());
  }
  return out;
}

bool MayCommand(const CommandAllow& allow, const asio::ip::address& peer, const std::string& commonName) {
  if (allow.empty()) return true;
  // A listed name suffices from any address; an unlisted one can still pass by its network.
  if (!commonName.empty() &&
      std::find(allow.commonNames.begin(), allow.commonNames.end(), commonName) != allow.commonNames.end()) {
    return true;
  }
  // An empty network list would let everyone in: only the names decide then.
  return !allow.networks.empty() && Allowed(allow.networks, peer);
}

std::string PeerCommonName(Stream& conn) {
  TlsStream* tls = conn.tlsStream();
  if (!tls) return {};
  SSL* ssl = tls->native_handle();
  if (SSL_get_verify_result(ssl) != X509_V_OK) return {};
  X509* cert = SSL_get1_peer_certificate(ssl);
  // The verify result is also X509_V_OK when the peer sent no certificate, so this check is needed
  // too.
  if (!cert) return {};
  std::string name;
  X509_NAME* subject = X509_get_subject_name(cert);
  const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  // The second search starts after `at`; a further common name leaves `name` empty.
  if (at >= 0 && X509_NAME_get_index_by_NID(subject, NID_commonName, at) < 0) {
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
    if (n > 0) {
      name.assign(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n));
      // Control characters (a NUL above all) would let one name pass for another in the lists.
      if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
        name.clear();
      }
    }
    OPENSSL_free(utf8);
  }
  // `subject` points into `cert`, so the reference is released only after the name is copied.
  X509_free(cert);
  return name;
}

std::string CommandIdentity(const asio::ip::address& peer, const std::string& commonName) {
  if (!commonName.empty()) return std::string(kCommonNamePrefix) + commonName;
  return Unmapped(peer).to_string();
}

}  // namespace relay::service

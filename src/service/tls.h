// TLS for the IEC 104 listener: TLS 1.2 or 1.3 with mutual authentication against a configured
// certificate authority.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <asio/ssl/context.hpp>

#include "base/error.h"

namespace relay::service {

struct TlsSettings {
  std::string cert;  // PEM: the station's certificate, intermediates after it
  std::string key;   // PEM: its private key, unencrypted
  std::string ca;    // PEM: the authorities that issue the masters' certificates
  // A master without a certificate is refused; when false, a master may come without one but a
  // certificate it presents must still verify against `ca`.
  bool requireClientCert = true;
};

// The server context for `s`. A file that cannot be read or parsed, a key that does not belong
// to the certificate, a key file that others may read, or a missing `ca` where client
// certificates are required is an error naming the configuration key ("iec104.tls.key: ...").
// A key file readable by its group is logged as a warning and accepted.
Result<std::shared_ptr<asio::ssl::context>> NewTlsContext(const TlsSettings& s);

// Why a TLS handshake failed, for the refusal log: the certificate verification's own text when
// the master's certificate was what failed ("certificate has expired"), OpenSSL's reason
// otherwise ("peer did not return a certificate", "wrong version number").
std::string TlsFailureReason(const asio::error_code& ec, long verifyResult);

// When the certificate that `ctx` presents (the first of its chain) stops being valid; none
// when it has no certificate.
std::optional<std::chrono::system_clock::time_point> CertificateNotAfter(asio::ssl::context& ctx);

}  // namespace relay::service

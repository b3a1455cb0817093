#include "service/tls.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "base/format.h"
#include "logger/logger.h"

namespace relay::service {

namespace {

// TLS 1.2 suites: ephemeral key exchange and authenticated encryption only. TLS 1.3 keeps
// OpenSSL's suites, which are all of that kind.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";

// OpenSSL's reason for the last failure, and the error queue emptied, so that the next call
// does not report a stale one.
std::string openSslReason() {
  std::string reason;
  while (const unsigned long e = ERR_get_error()) {
    if (reason.empty()) {
      const char* r = ERR_reason_error_string(e);
      reason = r ? r : Format("error %d", e);
    }
  }
  return reason.empty() ? "unknown error" : reason;
}

Error keyError(const char* key, const std::string& path, const std::string& what) {
  return errs::New(Format("%s: \"%s\": %s", key, path, what));
}

// The file exists and this process can read it; the error names the key.
Error readable(const char* key, const std::string& path) {
  std::ifstream f(path);
  if (!f) return keyError(key, path, std::strerror(errno));
  return {};
}

// A private key that others can read is as good as published; one its group can read is the
// usual set-up with a certificate group (root:ssl-cert 0640) and only worth a warning.
Error keyPermissions(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return keyError("iec104.tls.key", path, std::strerror(errno));
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  if (st.st_mode & (S_IROTH | S_IWOTH)) {
    return keyError("iec104.tls.key", path,
                    Format("readable or writable by other users (mode %s); allow the owner only (chmod 600)", mode));
  }
  if (st.st_mode & (S_IRGRP | S_IWGRP)) {
    logger::Warnf("TLS私钥文件可被同组用户访问: 文件=%s, 权限=%s", path, mode);
  }
  return {};
}

// An encrypted key fails instead of prompting for a pass phrase on the terminal.
int noPassphrase(char*, int, int, void*) { return 0; }

}  // namespace

Result<std::shared_ptr<asio::ssl::context>> NewTlsContext(const TlsSettings& s) {
  if (s.cert.empty()) return Fail(errs::New("iec104.tls.cert: not set"));
  if (s.key.empty()) return Fail(errs::New("iec104.tls.key: required with iec104.tls.cert"));
  if (s.requireClientCert && s.ca.empty()) {
    return Fail(errs::New("iec104.tls.ca: required when iec104.tls.requireClientCert is on"));
  }
  for (auto [key, path] :
       {std::pair{"iec104.tls.cert", &s.cert}, {"iec104.tls.key", &s.key}, {"iec104.tls.ca", &s.ca}}) {
    if (path->empty()) continue;
    if (Error err = readable(key, *path)) return Fail(err);
  }
  if (Error err = keyPermissions(s.key)) return Fail(err);

  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  ERR_clear_error();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TICKET);
  if (SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1) return Fail(errs::New("TLS: " + openSslReason()));
  // No resumption: every connection shows its certificate and has it verified again, so that a
  // certificate that expired or whose authority was replaced stops working at once.
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(native, 0);

  if (SSL_CTX_use_certificate_chain_file(native, s.cert.c_str()) != 1) {
    return Fail(keyError("iec104.tls.cert", s.cert, "not a PEM certificate: " + openSslReason()));
  }
  // Read apart from the certificate, so that an unreadable key and a key of another certificate
  // are told apart.
  EVP_PKEY* key = nullptr;
  if (BIO* in = BIO_new_file(s.key.c_str(), "r")) {
    key = PEM_read_bio_PrivateKey(in, nullptr, noPassphrase, nullptr);
    BIO_free(in);
  }
  if (!key) return Fail(keyError("iec104.tls.key", s.key, "not an unencrypted PEM private key: " + openSslReason()));
  const bool matches = SSL_CTX_use_PrivateKey(native, key) == 1 && SSL_CTX_check_private_key(native) == 1;
  EVP_PKEY_free(key);
  if (!matches) {
    ERR_clear_error();
    return Fail(keyError("iec104.tls.key", s.key, "does not match the certificate of iec104.tls.cert"));
  }
  if (!s.ca.empty()) {
    if (SSL_CTX_load_verify_locations(native, s.ca.c_str(), nullptr) != 1) {
      return Fail(keyError("iec104.tls.ca", s.ca, "not a PEM certificate: " + openSslReason()));
    }
    // Tells masters which authorities are accepted, for those holding several certificates.
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(s.ca.c_str())) SSL_CTX_set_client_CA_list(native, names);
    ERR_clear_error();
  }
  int verify = SSL_VERIFY_PEER;
  if (s.requireClientCert) verify |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  SSL_CTX_set_verify(native, s.ca.empty() ? SSL_VERIFY_NONE : verify, nullptr);
  return ctx;
}

std::optional<std::chrono::system_clock::time_point> CertificateNotAfter(asio::ssl::context& ctx) {
  X509* cert = SSL_CTX_get0_certificate(ctx.native_handle());
  if (!cert) return std::nullopt;
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return std::nullopt;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string TlsFailureReason(const asio::error_code& ec, long verifyResult) {
  if (verifyResult != X509_V_OK) return X509_verify_cert_error_string(verifyResult);
  if (ec.category() == asio::error::get_ssl_category()) {
    if (const char* r = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) return r;
  }
  return ec.message();
}

}  // namespace relay::service

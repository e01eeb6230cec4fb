// The Windows TLS context lets Windows' chain engine judge the gateway's
// certificate: a chain up to a CA in the user's "ROOT" store is trusted (also
// through an intermediate the server sends); an unknown CA, a missing
// intermediate, a wrong host name or address, an expired certificate, one
// for another use and a revoked one are refused as certificate failures; and
// SSL_CERT_FILE puts OpenSSL's verification against the file's anchors in
// its place. OpenSSL never reads a configuration file from its built-in
// directory.
//
// The program adds its CA to the current user's "ROOT" store and takes it
// away again. Windows asks the user before such a CA is added; Wine adds it
// silently, so these tests are for the Wine lane. On a Windows computer
// without anyone at the screen (the hosted Windows runner),
// ORVESSA_TRUST_TEST_STORE=machine puts the certificates into the
// computer's stores instead, which an administrator changes without a
// prompt; the user's "ROOT" store holds the computer's roots as well, so
// the chain engine judges the same chains.
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
// After wincrypt.h: OpenSSL's headers undo its clashing names.
#include "gateway_client/failure.hpp"
#include "gateway_client/tls_context.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <openssl/crypto.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

template <typename T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using SslPtr = std::unique_ptr<SSL, Freer<SSL, SSL_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;

constexpr long kDay = 24 * 3600;

// A key and the certificate made for it.
struct Issued {
    KeyPtr key;
    CertPtr cert;
};

// What a certificate says of itself.
struct Profile {
    std::string common_name;
    std::string alt_names;  // "DNS:localhost", "IP:127.0.0.1"; empty for a CA
    bool ca = false;
    long expires_in = kDay;  // seconds from now; negative: already expired
    std::string usage = "serverAuth";
    std::string crl_url;  // where the issuer's revocation list lies, if anywhere
};

Profile authority(const std::string& common_name) {
    Profile profile;
    profile.common_name = common_name;
    profile.ca = true;
    return profile;
}

Profile server(const std::string& alt_names, long expires_in = kDay) {
    Profile profile;
    profile.common_name = "Orvessa Test Server";
    profile.alt_names = alt_names;
    profile.expires_in = expires_in;
    return profile;
}

bool add_extension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
    if (extension == nullptr) return false;
    const bool added = X509_add_ext(cert, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// Whether an ECDSA signature has r and s of 32 bytes each.
bool full_width_signature(const ASN1_BIT_STRING* signature) {
    if (signature == nullptr) return false;
    const unsigned char* der = ASN1_STRING_get0_data(signature);
    std::unique_ptr<ECDSA_SIG, Freer<ECDSA_SIG, ECDSA_SIG_free>> parsed(
        d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(signature)));
    if (!parsed) return false;
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(parsed.get(), &r, &s);
    return BN_num_bytes(r) == 32 && BN_num_bytes(s) == 32;
}

bool full_width_signature(const X509* cert) {
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, cert);
    return full_width_signature(signature);
}

bool full_width_signature(const X509_CRL* crl) {
    const ASN1_BIT_STRING* signature = nullptr;
    X509_CRL_get0_signature(crl, &signature, nullptr);
    return full_width_signature(signature);
}

// Signs until the signature is of full width (see `issue`).
template <typename Signed, typename Sign>
bool sign_full_width(Signed* item, Sign sign) {
    for (int attempt = 0; attempt < 64; ++attempt) {
        if (sign(item) <= 0) return false;
        if (full_width_signature(item)) return true;
    }
    return false;
}

// A certificate for `profile` signed by `issuer`, or self-signed without one.
// Returns an empty certificate when OpenSSL refuses a step.
Issued issue(const Profile& profile, const Issued* issuer) {
    Issued made{KeyPtr(EVP_EC_gen("P-256")), CertPtr(X509_new())};
    X509* cert = made.cert.get();
    unsigned char serial[8];
    if (!made.key || cert == nullptr || RAND_bytes(serial, sizeof(serial)) != 1) return {};
    serial[0] &= 0x7f;  // positive
    std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>> number(BN_bin2bn(serial, sizeof(serial), nullptr));
    const bool made_ok =
        X509_set_version(cert, X509_VERSION_3) == 1 &&
        BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert)) != nullptr &&
        X509_gmtime_adj(X509_getm_notBefore(cert), profile.expires_in < 0 ? -7 * kDay : -3600) != nullptr &&
        X509_gmtime_adj(X509_getm_notAfter(cert), profile.expires_in) != nullptr &&
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(profile.common_name.c_str()), -1, -1,
                                   0) == 1 &&
        X509_set_issuer_name(cert, X509_get_subject_name(issuer != nullptr ? issuer->cert.get() : cert)) == 1 &&
        X509_set_pubkey(cert, made.key.get()) == 1;
    if (!made_ok) return {};
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer != nullptr ? issuer->cert.get() : cert, cert, nullptr, nullptr, 0);
    bool extended = add_extension(cert, &ctx, NID_subject_key_identifier, "hash");
    if (issuer != nullptr) extended = extended && add_extension(cert, &ctx, NID_authority_key_identifier, "keyid:always");
    if (profile.ca) {
        extended = extended && add_extension(cert, &ctx, NID_basic_constraints, "critical,CA:TRUE") &&
                   add_extension(cert, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        extended = extended && add_extension(cert, &ctx, NID_basic_constraints, "critical,CA:FALSE") &&
                   add_extension(cert, &ctx, NID_key_usage, "critical,digitalSignature") &&
                   add_extension(cert, &ctx, NID_ext_key_usage, profile.usage) &&
                   add_extension(cert, &ctx, NID_subject_alt_name, profile.alt_names);
        if (!profile.crl_url.empty())
            extended = extended && add_extension(cert, &ctx, NID_crl_distribution_points, "URI:" + profile.crl_url);
    }
    if (!extended) return {};
    EVP_PKEY* signer = issuer != nullptr ? issuer->key.get() : made.key.get();
    // Signed again while the signature's r or s is shorter than the curve's
    // 32 bytes (about one signature in 128): Wine's chain engine refuses
    // those as a signature failure, where Windows pads them, and a test
    // would fail on a chain that is sound.
    if (!sign_full_width(cert, [signer](X509* c) { return X509_sign(c, signer, EVP_sha256()); })) return {};
    return made;
}

std::string der_of(X509* cert) {
    const int length = i2d_X509(cert, nullptr);
    if (length <= 0) return {};
    std::string der(static_cast<std::size_t>(length), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    return i2d_X509(cert, &out) == length ? der : std::string();
}

// The system stores the tests change: the current user's, or the computer's
// with ORVESSA_TRUST_TEST_STORE=machine.
DWORD test_store_location() {
    const char* where = std::getenv("ORVESSA_TRUST_TEST_STORE");
    return where != nullptr && std::string(where) == "machine" ? CERT_SYSTEM_STORE_LOCAL_MACHINE
                                                               : CERT_SYSTEM_STORE_CURRENT_USER;
}

// One certificate in a system store of the current user (see
// test_store_location) while this lives.
class InUserStore {
public:
    InUserStore(X509* cert, const wchar_t* store_name)
        : store_(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, test_store_location(), store_name)) {
        const std::string der = cert != nullptr ? der_of(cert) : std::string();
        if (store_ == nullptr || der.empty()) return;
        CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                         reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()),
                                         CERT_STORE_ADD_REPLACE_EXISTING, &added_);
        // Windows writes a system store through at once; Wine only when it
        // is committed or closed.
        CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    }
    ~InUserStore() {
        if (added_ != nullptr && CertDeleteCertificateFromStore(added_))  // frees the context as well
            CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
        if (store_ != nullptr) CertCloseStore(store_, 0);
    }
    InUserStore(const InUserStore&) = delete;
    InUserStore& operator=(const InUserStore&) = delete;
    bool added() const { return added_ != nullptr; }

private:
    HCERTSTORE store_;
    PCCERT_CONTEXT added_ = nullptr;
};

// What names this process's own things among those of the test programs
// that run beside it: its id, and a random part, since Wine hands the same
// ids out again soon.
const std::string& process_tag() {
    static const std::string tag = [] {
        unsigned char random[4] = {};
        RAND_bytes(random, sizeof(random));
        char suffix[9];
        std::snprintf(suffix, sizeof(suffix), "%02x%02x%02x%02x", random[0], random[1], random[2], random[3]);
        return std::to_string(GetCurrentProcessId()) + "-" + suffix;
    }();
    return tag;
}

// SSL_CERT_FILE naming a file with the given PEM text while this lives; the
// file is this process's own, as the test programs beside it write theirs.
class CertFileVariable {
public:
    explicit CertFileVariable(const std::string& pem)
        : path_(std::filesystem::temp_directory_path() / ("orvessa-trust-test-bundle-" + process_tag() + ".pem")) {
        { std::ofstream(path_, std::ios::binary) << pem; }
        _putenv_s("SSL_CERT_FILE", path_.string().c_str());
    }
    ~CertFileVariable() {
        _putenv_s("SSL_CERT_FILE", "");
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    CertFileVariable(const CertFileVariable&) = delete;
    CertFileVariable& operator=(const CertFileVariable&) = delete;

private:
    std::filesystem::path path_;
};

std::string pem_of(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// The CA in the current user's "ROOT" store: one for the whole test
// program, made at its first use (after the program's first OpenSSL use,
// which one test needs to be its own). Wine's chain engine reads the system
// stores once per process, so a CA added after a first verification would
// not count. It leaves the store when the program ends. Its name is this
// process's own (`process_tag`): the store is shared by the test programs
// that run at the same time, and keeps a CA whose program was ended before
// it could take it away, or that another program wrote back (Wine commits a
// store's whole content as that program read it); a CA of the same name and
// another key there would be taken for this one's issuer, and the chain
// would fail on its signature.
struct StoreCa {
    Issued ca = issue(authority("Orvessa Test Store CA " + process_tag()), nullptr);
    InUserStore entry{ca.cert.get(), L"ROOT"};
};

const StoreCa& shared_store_ca() {
    static const StoreCa store_ca;
    return store_ca;
}

// The CAs of one test: the one in the user's "ROOT" store (with an
// intermediate below it), one named only by SSL_CERT_FILE, one nobody trusts.
struct Authorities {
    const Issued& store_ca = shared_store_ca().ca;
    bool stored = shared_store_ca().entry.added();
    Issued intermediate = issue(authority("Orvessa Test Intermediate CA"), &store_ca);
    Issued file_ca = issue(authority("Orvessa Test File CA"), nullptr);
    Issued unknown_ca = issue(authority("Orvessa Test Unknown CA"), nullptr);

    bool ready() const { return store_ca.cert && stored && intermediate.cert && file_ca.cert && unknown_ca.cert; }
};

// How the client's handshake ended.
struct Outcome {
    bool completed = false;
    long verify_result = X509_V_OK;
    unsigned long error = 0;  // the client's first OpenSSL error
    int version = 0;          // the TLS version agreed on
};

// A TLS handshake in memory between the client context and a server that
// presents `leaf` followed by `sent`, the client expecting `host`.
Outcome handshake(boost::asio::ssl::context& client, const Issued& leaf, const std::vector<X509*>& sent,
                  const std::string& host) {
    boost::asio::ssl::context server(boost::asio::ssl::context::tls_server);
    Outcome outcome;
    if (SSL_CTX_use_certificate(server.native_handle(), leaf.cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(server.native_handle(), leaf.key.get()) != 1)
        return outcome;
    for (X509* cert : sent)
        if (SSL_CTX_add1_chain_cert(server.native_handle(), cert) != 1) return outcome;
    SslPtr client_ssl(SSL_new(client.native_handle()));
    SslPtr server_ssl(SSL_new(server.native_handle()));
    gateway_client::expect_host(client_ssl.get(), host);
    BIO* client_bio = nullptr;
    BIO* server_bio = nullptr;
    if (BIO_new_bio_pair(&client_bio, 0, &server_bio, 0) != 1) return outcome;
    SSL_set_bio(client_ssl.get(), client_bio, client_bio);  // each SSL now owns its end
    SSL_set_bio(server_ssl.get(), server_bio, server_bio);
    SSL_set_connect_state(client_ssl.get());
    SSL_set_accept_state(server_ssl.get());

    enum class Step { running, done, failed };
    // One step of a side: the first OpenSSL error of a failure goes to `error`.
    auto step = [](SSL* ssl, Step& state, unsigned long* error) {
        if (state != Step::running) return;
        const int result = SSL_do_handshake(ssl);
        if (result == 1) {
            state = Step::done;
            return;
        }
        const int reason = SSL_get_error(ssl, result);
        if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) return;
        state = Step::failed;
        if (error != nullptr) *error = ERR_peek_error();
        ERR_clear_error();
    };
    ERR_clear_error();
    Step client_state = Step::running;
    Step server_state = Step::running;
    for (int round = 0; round < 20 && (client_state == Step::running || server_state == Step::running); ++round) {
        step(client_ssl.get(), client_state, &outcome.error);
        step(server_ssl.get(), server_state, nullptr);
    }
    outcome.completed = client_state == Step::done;
    outcome.verify_result = SSL_get_verify_result(client_ssl.get());
    outcome.version = SSL_version(client_ssl.get());
    return outcome;
}

// The connection check's category for an OpenSSL error, as the program
// classifies the error code Asio makes of it.
std::string category_of_openssl_error(unsigned long error) {
    const boost::system::error_code ec(static_cast<int>(error), boost::asio::error::get_ssl_category());
    return gateway_client::category_of(gateway_client::classify(ec));
}

class WindowsTrust : public testing::Test {
protected:
    void SetUp() override {
        // Wine hands the Linux environment on, which may name a CA bundle.
        _putenv_s("SSL_CERT_FILE", "");
        _putenv_s("SSL_CERT_DIR", "");
    }
};

enum class Signer { store_ca, intermediate_sent, intermediate_not_sent, file_ca, unknown_ca };
enum class CertFile { unset, file_ca, empty };

struct TrustCase {
    const char* name;
    Signer signer;
    const char* alt_names;  // of the server's certificate
    const char* host;       // the client expects
    long expires_in;
    CertFile cert_file;
    long expected;  // X509_V_OK, or the refusal's X509_V_ERR_* code
    const char* usage = "serverAuth";
};

const TrustCase kTrustCases[] = {
    {"StoreCaTrusted", Signer::store_ca, "DNS:localhost", "localhost", kDay, CertFile::unset, X509_V_OK},
    {"IntermediateSentByThePeer", Signer::intermediate_sent, "DNS:localhost", "localhost", kDay, CertFile::unset,
     X509_V_OK},
    {"IntermediateMissing", Signer::intermediate_not_sent, "DNS:localhost", "localhost", kDay, CertFile::unset,
     X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
    {"UnknownCa", Signer::unknown_ca, "DNS:localhost", "localhost", kDay, CertFile::unset,
     X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
    {"WrongHostName", Signer::store_ca, "DNS:localhost", "gateway.example.com", kDay, CertFile::unset,
     X509_V_ERR_HOSTNAME_MISMATCH},
    {"AddressLiteral", Signer::store_ca, "IP:127.0.0.1", "127.0.0.1", kDay, CertFile::unset, X509_V_OK},
    {"WrongAddress", Signer::store_ca, "IP:127.0.0.1", "127.0.0.2", kDay, CertFile::unset,
     X509_V_ERR_IP_ADDRESS_MISMATCH},
    {"NameForAnAddress", Signer::store_ca, "DNS:localhost", "127.0.0.1", kDay, CertFile::unset,
     X509_V_ERR_IP_ADDRESS_MISMATCH},
    {"Expired", Signer::store_ca, "DNS:localhost", "localhost", -3600, CertFile::unset,
     X509_V_ERR_CERT_HAS_EXPIRED},
    {"CertFileAnchorsWithoutTheStore", Signer::file_ca, "DNS:localhost", "localhost", kDay, CertFile::file_ca,
     X509_V_OK},
    {"CertFileWrongHostName", Signer::file_ca, "DNS:localhost", "gateway.example.com", kDay, CertFile::file_ca,
     X509_V_ERR_HOSTNAME_MISMATCH},
    {"EmptyCertFileSetsTheStoreAside", Signer::store_ca, "DNS:localhost", "localhost", kDay, CertFile::empty,
     X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
    {"ClientCertificateOnly", Signer::store_ca, "DNS:localhost", "localhost", kDay, CertFile::unset,
     X509_V_ERR_INVALID_PURPOSE, "clientAuth"},
};

// Names the case in test listings instead of showing its bytes.
void PrintTo(const TrustCase& c, std::ostream* out) { *out << c.name; }

class WindowsTrustCases : public WindowsTrust, public testing::WithParamInterface<TrustCase> {};

TEST_P(WindowsTrustCases, HandshakeIsJudgedAsExpected) {
    const TrustCase& c = GetParam();
    Authorities authorities;
    ASSERT_TRUE(authorities.ready());

    const Issued* signer = &authorities.store_ca;
    std::vector<X509*> sent;
    switch (c.signer) {
    case Signer::store_ca: break;
    case Signer::intermediate_sent: sent.push_back(authorities.intermediate.cert.get()); [[fallthrough]];
    case Signer::intermediate_not_sent: signer = &authorities.intermediate; break;
    case Signer::file_ca: signer = &authorities.file_ca; break;
    case Signer::unknown_ca: signer = &authorities.unknown_ca; break;
    }
    Profile profile = server(c.alt_names, c.expires_in);
    profile.usage = c.usage;
    const Issued leaf = issue(profile, signer);
    ASSERT_TRUE(leaf.cert);

    std::unique_ptr<CertFileVariable> cert_file;
    if (c.cert_file != CertFile::unset)
        cert_file = std::make_unique<CertFileVariable>(
            c.cert_file == CertFile::file_ca ? pem_of(authorities.file_ca.cert.get()) : std::string());
    auto client = gateway_client::make_client_tls_context();
    cert_file.reset();
    EXPECT_EQ(SSL_CTX_get_verify_mode(client.native_handle()) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);

    const Outcome outcome = handshake(client, leaf, sent, c.host);
    EXPECT_EQ(outcome.verify_result, c.expected) << X509_verify_cert_error_string(outcome.verify_result);
    if (c.expected == X509_V_OK) {
        EXPECT_TRUE(outcome.completed);
    } else {
        EXPECT_FALSE(outcome.completed);
        EXPECT_EQ(ERR_GET_REASON(outcome.error), SSL_R_CERTIFICATE_VERIFY_FAILED);
        EXPECT_EQ(category_of_openssl_error(outcome.error), "certificate");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, WindowsTrustCases, testing::ValuesIn(kTrustCases),
                         [](const testing::TestParamInfo<TrustCase>& info) { return std::string(info.param.name); });

// The same judgement on a real connection over the loopback interface,
// through Asio's TLS stream as the gateway connections use it.
TEST_F(WindowsTrust, LoopbackConnectionIsJudgedByWindows) {
    namespace net = boost::asio;
    using tcp = net::ip::tcp;
    Authorities authorities;
    ASSERT_TRUE(authorities.ready());

    struct Case {
        const char* name;
        const Issued* signer;
        bool connects;
    };
    for (const Case& c : {Case{"store CA", &authorities.store_ca, true},
                          Case{"unknown CA", &authorities.unknown_ca, false}}) {
        SCOPED_TRACE(c.name);
        const Issued leaf = issue(server("DNS:localhost"), c.signer);
        ASSERT_TRUE(leaf.cert);
        net::ssl::context server_context(net::ssl::context::tls_server);
        ASSERT_EQ(SSL_CTX_use_certificate(server_context.native_handle(), leaf.cert.get()), 1);
        ASSERT_EQ(SSL_CTX_use_PrivateKey(server_context.native_handle(), leaf.key.get()), 1);
        auto client_context = gateway_client::make_client_tls_context();

        net::io_context io;
        tcp::acceptor acceptor(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
        net::ssl::stream<tcp::socket> server(io, server_context);
        net::ssl::stream<tcp::socket> client(io, client_context);
        gateway_client::expect_host(client.native_handle(), "localhost");
        boost::system::error_code server_ec;
        boost::system::error_code client_ec;
        acceptor.async_accept(server.next_layer(), [&](boost::system::error_code ec) {
            if (ec) {
                server_ec = ec;
                return;
            }
            server.async_handshake(net::ssl::stream_base::server, [&](boost::system::error_code e) { server_ec = e; });
        });
        client.next_layer().async_connect(acceptor.local_endpoint(), [&](boost::system::error_code ec) {
            if (ec) {
                client_ec = ec;
                return;
            }
            client.async_handshake(net::ssl::stream_base::client, [&](boost::system::error_code e) {
                client_ec = e;
                boost::system::error_code ignored;
                if (e) client.next_layer().close(ignored);  // the server learns of it at once
            });
        });
        io.run();
        if (c.connects) {
            EXPECT_FALSE(client_ec) << client_ec.message();
            EXPECT_FALSE(server_ec) << server_ec.message();
        } else {
            ASSERT_TRUE(client_ec);
            EXPECT_EQ(gateway_client::classify(client_ec), gateway_client::FailureKind::certificate)
                << client_ec.message();
            EXPECT_STREQ(gateway_client::category_of(gateway_client::classify(client_ec)), "certificate");
        }
    }
}

// A revocation list of `issuer` naming `revoked`, in DER.
std::string revocation_list(const Issued& issuer, X509* revoked) {
    std::unique_ptr<X509_CRL, Freer<X509_CRL, X509_CRL_free>> crl(X509_CRL_new());
    std::unique_ptr<ASN1_TIME, Freer<ASN1_TIME, ASN1_TIME_free>> last(X509_gmtime_adj(nullptr, -3600));
    std::unique_ptr<ASN1_TIME, Freer<ASN1_TIME, ASN1_TIME_free>> next(X509_gmtime_adj(nullptr, kDay));
    X509_REVOKED* entry = X509_REVOKED_new();
    if (!crl || !last || !next || entry == nullptr) {
        X509_REVOKED_free(entry);
        return {};
    }
    const bool entry_ok = X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(revoked)) == 1 &&
                          X509_REVOKED_set_revocationDate(entry, last.get()) == 1;
    if (!entry_ok || X509_CRL_add0_revoked(crl.get(), entry) != 1) {
        X509_REVOKED_free(entry);
        return {};
    }
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer.cert.get(), nullptr, nullptr, crl.get(), 0);
    X509_EXTENSION* key_id = X509V3_EXT_conf_nid(nullptr, &ctx, NID_authority_key_identifier, "keyid:always");
    const bool made = X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2) == 1 &&
                      X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer.cert.get())) == 1 &&
                      X509_CRL_set1_lastUpdate(crl.get(), last.get()) == 1 &&
                      X509_CRL_set1_nextUpdate(crl.get(), next.get()) == 1 && key_id != nullptr &&
                      X509_CRL_add_ext(crl.get(), key_id, -1) == 1 && X509_CRL_sort(crl.get()) == 1 &&
                      sign_full_width(crl.get(), [&issuer](X509_CRL* c) { return X509_CRL_sign(c, issuer.key.get(), EVP_sha256()); });
    X509_EXTENSION_free(key_id);
    if (!made) return {};
    const int length = i2d_X509_CRL(crl.get(), nullptr);
    if (length <= 0) return {};
    std::string der(static_cast<std::size_t>(length), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    return i2d_X509_CRL(crl.get(), &out) == length ? der : std::string();
}

// "file:///C:/..." for a local path.
std::string file_url(const std::filesystem::path& path) {
    std::string text = path.generic_string();
    return "file:///" + text;
}

TEST_F(WindowsTrust, RevokedCertificateIsRefused) {
    Authorities authorities;
    ASSERT_TRUE(authorities.ready());
    unsigned char name[8];
    ASSERT_EQ(RAND_bytes(name, sizeof(name)), 1);
    std::string unique;
    for (unsigned char byte : name) unique += "0123456789abcdef"[byte & 0x0f];
    const auto crl_path = std::filesystem::temp_directory_path() / ("orvessa-trust-test-" + unique + ".crl");
    Profile profile = server("DNS:localhost");
    profile.crl_url = file_url(crl_path);
    const Issued leaf = issue(profile, &authorities.store_ca);
    ASSERT_TRUE(leaf.cert);
    const std::string crl = revocation_list(authorities.store_ca, leaf.cert.get());
    ASSERT_FALSE(crl.empty());
    { std::ofstream(crl_path, std::ios::binary) << crl; }

    auto client = gateway_client::make_client_tls_context();
    const Outcome outcome = handshake(client, leaf, {}, "localhost");
    std::error_code ignored;
    std::filesystem::remove(crl_path, ignored);
    EXPECT_FALSE(outcome.completed);
    EXPECT_EQ(outcome.verify_result, X509_V_ERR_CERT_REVOKED) << X509_verify_cert_error_string(outcome.verify_result);
    EXPECT_EQ(category_of_openssl_error(outcome.error), "certificate");
}

// OpenSSL's built-in directory, as OpenSSL_version reports it:
// OPENSSLDIR: "/some/path"
std::string built_in_openssl_dir() {
    std::string line = OpenSSL_version(OPENSSL_DIR);
    const auto first = line.find('"');
    const auto last = line.rfind('"');
    return first == std::string::npos || last <= first ? std::string() : line.substr(first + 1, last - first - 1);
}

// A configuration file that, if OpenSSL read it, would cap every context at
// TLS 1.0, which the client refuses: no handshake could succeed.
constexpr const char* kBreakingConfig =
    "openssl_conf = init\n"
    "[init]\nssl_conf = ssl\n"
    "[ssl]\nsystem_default = tls\n"
    "[tls]\nMaxProtocol = TLSv1\n";

TEST_F(WindowsTrust, ConfigFileInTheBuiltInDirectoryIsNotRead) {
    // The built-in directory has no drive, so Windows finds it on the current
    // drive: C:\var\... for a program started from C:. (Wine would take the
    // drive-less path for a path of its host, so the file is also named in
    // OPENSSL_CONF, which OpenSSL reads instead by the same implicit load.)
    const std::filesystem::path built_in = built_in_openssl_dir();
    ASSERT_FALSE(built_in.empty());
    ASSERT_FALSE(built_in.has_root_name()) << built_in;
    const std::filesystem::path dir = "C:" + built_in.string();
    const std::filesystem::path file = dir / "openssl.cnf";
    std::filesystem::create_directories(dir);
    { std::ofstream(file) << kBreakingConfig; }
    _putenv_s("OPENSSL_CONF", file.string().c_str());

    auto client = gateway_client::make_client_tls_context();  // the program's first OpenSSL use
    _putenv_s("OPENSSL_CONF", "");
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    EXPECT_NE(SSL_CTX_get_max_proto_version(client.native_handle()), TLS1_VERSION);

    // A TLS handshake with a server that Windows trusts still verifies.
    Authorities authorities;
    ASSERT_TRUE(authorities.ready());
    const Issued leaf = issue(server("DNS:localhost"), &authorities.store_ca);
    ASSERT_TRUE(leaf.cert);
    const Outcome outcome = handshake(client, leaf, {}, "localhost");
    EXPECT_TRUE(outcome.completed);
    EXPECT_EQ(outcome.verify_result, X509_V_OK);
    EXPECT_EQ(outcome.version, TLS1_3_VERSION);
}

}  // namespace

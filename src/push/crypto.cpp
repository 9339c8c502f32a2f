#include "push/crypto.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <array>

#include <nlohmann/json.hpp>

namespace push {
namespace {

struct CtxDeleter {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
    void operator()(BIO* b) const { BIO_free(b); }
    void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
template <class T>
using Owned = std::unique_ptr<T, CtxDeleter>;

util::Error failure(std::string_view what) {
    std::string text(what);
    if (unsigned long e = ERR_get_error()) {
        std::array<char, 256> buf{};
        ERR_error_string_n(e, buf.data(), buf.size());
        text += ": ";
        text += buf.data();
    }
    ERR_clear_error();
    return util::Error{std::move(text)};
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string hmac(std::string_view key, std::string_view data) {
    std::array<unsigned char, 32> out{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes(data), data.size(), out.data(), &len);
    return std::string(reinterpret_cast<const char*>(out.data()), len);
}

// HKDF with one block of output (all this scheme asks for), cut to `length`.
std::string hkdf(std::string_view salt, std::string_view ikm, std::string info, std::size_t length) {
    std::string prk = hmac(salt, ikm);
    info.push_back('\x01');
    return hmac(prk, info).substr(0, length);
}

util::Result<Key> from_params(std::string_view point, std::string_view scalar) {
    Owned<OSSL_PARAM_BLD> build(OSSL_PARAM_BLD_new());
    if (!build) return failure("key parameters");
    Owned<BIGNUM> priv;
    if (!scalar.empty()) priv.reset(BN_bin2bn(bytes(scalar), static_cast<int>(scalar.size()), nullptr));
    if (!OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
        !OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) ||
        (priv && !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get())))
        return failure("key parameters");
    Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(build.get()));
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return failure("key parameters");
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &raw, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
        return failure("not a P-256 key");
    Key key(raw);
    Owned<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) <= 0) return failure("not a point on P-256");
    return key;
}

util::Result<std::string> ecdh(EVP_PKEY* own, EVP_PKEY* peer) {
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
    std::size_t len = 0;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer) <= 0 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &len) <= 0)
        return failure("key agreement");
    std::string secret(len, '\0');
    if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(secret.data()), &len) <= 0)
        return failure("key agreement");
    secret.resize(len);
    return secret;
}

}  // namespace

std::string base64url(std::string_view in) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((in.size() * 4 + 2) / 3);
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
    for (; i + 3 <= in.size(); i += 3) {
        unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
    }
    if (std::size_t rest = in.size() - i; rest > 0) {
        unsigned v = at(i) << 16;
        if (rest == 2) v |= at(i + 1) << 8;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        if (rest == 2) out.push_back(kAlphabet[(v >> 6) & 63]);
    }
    return out;
}

std::optional<std::string> from_base64url(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    unsigned acc = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '-' || c == '+') v = 62;
        else if (c == '_' || c == '/') v = 63;
        else return std::nullopt;
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    return out;
}

util::Result<Key> generate_key() {
    EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (!raw) return failure("P-256 key generation");
    return Key(raw);
}

util::Result<Key> public_key(std::string_view point) {
    if (point.size() != 65 || point[0] != '\x04') return util::Error{"not an uncompressed P-256 point (65 bytes)"};
    return from_params(point, {});
}

util::Result<Key> key_pair(std::string_view scalar, std::string_view point) {
    if (scalar.size() != 32 || point.size() != 65) return util::Error{"not a P-256 key pair"};
    return from_params(point, scalar);
}

util::Result<std::string> public_point(EVP_PKEY* key) {
    std::array<unsigned char, 65> out{};
    std::size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), out.size(), &len) != 1 ||
        len != out.size())
        return failure("public point");
    return std::string(reinterpret_cast<const char*>(out.data()), len);
}

util::Result<std::string> to_pem(EVP_PKEY* key) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return failure("PEM encoding");
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

util::Result<Key> from_pem(std::string_view pem) {
    Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return failure("PEM decoding");
    Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) return failure("PEM decoding");
    if (!EVP_PKEY_is_a(key.get(), "EC")) return util::Error{"not an EC key"};
    auto point = public_point(key.get());
    if (!point) return point.error();
    return key;
}

util::Result<std::string> encrypt(std::string_view plaintext, std::string_view ua_point, std::string_view auth,
                                  EVP_PKEY* sender, std::string_view salt) {
    if (plaintext.size() > kMaxPlaintext) return util::Error{"message longer than one record"};
    if (auth.size() != 16 || salt.size() != 16) return util::Error{"auth secret and salt are 16 bytes"};
    auto ua = public_key(ua_point);
    if (!ua) return ua.error();
    auto as_point = public_point(sender);
    if (!as_point) return as_point.error();
    auto shared = ecdh(sender, ua->get());
    if (!shared) return shared.error();

    std::string key_info = "WebPush: info";
    key_info.push_back('\0');
    key_info.append(ua_point).append(*as_point);
    std::string ikm = hkdf(auth, *shared, key_info, 32);
    std::string cek = hkdf(salt, ikm, std::string("Content-Encoding: aes128gcm", 27) + '\0', 16);
    std::string nonce = hkdf(salt, ikm, std::string("Content-Encoding: nonce", 23) + '\0', 12);

    // One record, the last: the plaintext and its delimiter, no padding.
    std::string record(plaintext);
    record.push_back('\x02');

    std::string out;
    out.reserve(kHeaderSize + record.size() + 16);
    out.append(salt);
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((kRecordSize >> shift) & 0xff));
    out.push_back(static_cast<char>(as_point->size()));
    out.append(*as_point);

    Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    std::string cipher(record.size() + 16, '\0');
    auto* c = reinterpret_cast<unsigned char*>(cipher.data());
    int len = 0, final_len = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, bytes(cek), bytes(nonce)) != 1 ||
        EVP_EncryptUpdate(ctx.get(), c, &len, bytes(record), static_cast<int>(record.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), c + len, &final_len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, c + len + final_len) != 1)
        return failure("AES-128-GCM");
    cipher.resize(static_cast<std::size_t>(len + final_len) + 16);
    out.append(cipher);
    return out;
}

util::Result<std::string> encrypt(std::string_view plaintext, std::string_view ua_point, std::string_view auth) {
    auto sender = generate_key();
    if (!sender) return sender.error();
    std::array<unsigned char, 16> salt{};
    if (RAND_bytes(salt.data(), salt.size()) != 1) return failure("random salt");
    return encrypt(plaintext, ua_point, auth, sender->get(),
                   std::string_view(reinterpret_cast<const char*>(salt.data()), salt.size()));
}

util::Result<std::string> vapid_token(EVP_PKEY* key, std::string_view audience, std::int64_t expires,
                                      std::string_view subject) {
    nlohmann::json claims = {{"aud", audience}, {"exp", expires}, {"sub", subject}};
    std::string signing_input = base64url(R"({"typ":"JWT","alg":"ES256"})") + "." + base64url(claims.dump());
    Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    std::size_t len = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, bytes(signing_input), signing_input.size()) != 1)
        return failure("ES256 signature");
    std::string der(len, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &len, bytes(signing_input),
                       signing_input.size()) != 1)
        return failure("ES256 signature");
    // A JWT carries r and s as two 32-byte numbers, not OpenSSL's DER sequence.
    const unsigned char* p = bytes(der);
    Owned<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
    if (!sig) return failure("ES256 signature");
    std::array<unsigned char, 64> raw{};
    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + 32, 32) != 32)
        return failure("ES256 signature");
    return signing_input + "." + base64url(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

}  // namespace push

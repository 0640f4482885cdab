#include "device/CChannelCipher.h"

#include "common/CException.h"

#include <openssl/evp.h>

#include <climits>

namespace {

[[noreturn]] void Fail(const char* what)
{
    throw CException(QStringLiteral("CChannelCipher: ") + QLatin1String(what));
}

} // namespace

CChannelCipher::CChannelCipher()
{
    m_cipher = EVP_CIPHER_fetch(nullptr, "AES-128-OFB", nullptr);
    if (!m_cipher)
        Fail("AES-128-OFB is not available.");
    m_context = EVP_CIPHER_CTX_new();
    if (!m_context) {
        EVP_CIPHER_free(m_cipher);
        Fail("could not set up the cipher.");
    }
}

CChannelCipher::~CChannelCipher()
{
    EVP_CIPHER_CTX_free(m_context); // cleanses the key schedule
    EVP_CIPHER_free(m_cipher);
}

void CChannelCipher::Apply(const std::uint8_t* key, const std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out,
                           std::size_t count)
{
    if (!key && !m_keepsKey)
        Fail("no key.");
    // With the kept key only the IV is set: the context holds the algorithm already.
    if (EVP_EncryptInit_ex2(m_context, key ? m_cipher : nullptr, key, iv, nullptr) != 1)
        Fail("could not key the cipher.");
    while (count > 0) {
        const int piece = count > INT_MAX / 2 ? INT_MAX / 2 : static_cast<int>(count);
        int written = 0;
        if (EVP_EncryptUpdate(m_context, out, &written, in, piece) != 1 || written != piece)
            Fail("encryption failed.");
        in += piece;
        out += piece;
        count -= static_cast<std::size_t>(piece);
    }
}

void CChannelCipher::ClearKey()
{
    // Frees the key schedule with OPENSSL_clear_free; the context itself is kept.
    // This costs less than keying the context again with a blank key.
    EVP_CIPHER_CTX_reset(m_context);
    m_keepsKey = false;
}

void CChannelCipher::KeepKey(const std::uint8_t* key)
{
    EVP_CIPHER_CTX_reset(m_context);
    if (EVP_EncryptInit_ex2(m_context, m_cipher, key, nullptr, nullptr) != 1)
        Fail("could not key the cipher.");
    m_keepsKey = true;
}

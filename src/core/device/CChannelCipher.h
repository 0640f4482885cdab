#pragma once

#include <cstddef>
#include <cstdint>

struct evp_cipher_st;
struct evp_cipher_ctx_st;

// AES-128 in OFB mode, the cipher of the encrypted channel's frames. The algorithm
// is fetched once (fetching costs far more than encrypting a frame) and one
// context is reused: every frame keys it afresh, and clearing drops the key.
class CChannelCipher
{
public:
    static constexpr std::size_t KeySize = 16;
    static constexpr std::size_t IvSize = 16;

    CChannelCipher();
    ~CChannelCipher();
    CChannelCipher(const CChannelCipher&) = delete;
    CChannelCipher& operator=(const CChannelCipher&) = delete;

    // out = in XOR the OFB keystream that starts from (key, iv). Encryption and
    // decryption are the same operation; in and out may be the same buffer.
    void Apply(const std::uint8_t* key, const std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out,
               std::size_t count);

    // Wipes the key schedule and feedback block the context holds, so no key
    // material of the last frame stays in memory.
    void ClearKey();

private:
    evp_cipher_st* m_cipher = nullptr;
    evp_cipher_ctx_st* m_context = nullptr;
};

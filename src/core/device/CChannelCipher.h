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
    // decryption are the same operation; in and out may be the same buffer. A null
    // key uses the key the context keeps (KeepKey).
    void Apply(const std::uint8_t* key, const std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out,
               std::size_t count);

    // Wipes the key schedule and feedback block the context holds, so no key
    // material of the last frame stays in memory. Ends KeepKey.
    void ClearKey();

    // Keys the context once for all frames to come, which then only set their IV.
    // For the simulated device, which stands in for the device's firmware: the
    // client forms and clears the key for every frame.
    void KeepKey(const std::uint8_t* key);
    bool KeepsKey() const { return m_keepsKey; }

private:
    evp_cipher_st* m_cipher = nullptr;
    evp_cipher_ctx_st* m_context = nullptr;
    bool m_keepsKey = false;
};

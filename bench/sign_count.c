// One RSA-2048 signature, counted: bench/instructions.mjs runs this under
// cachegrind with N1 and N2 signatures, so that a token request's count can be
// read as one signature and the work beside it. Signs a 1 KiB message with
// RS256 (SHA-256, PKCS #1 v1.5), as an ID token is signed, with the key in the
// PEM file named first, N times: a digest and a signature with a context made
// once, as the signature rate of the throughput anchor is measured.
// Build: cc -O2 -o sign_count sign_count.c -lcrypto
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: sign_count KEY.pem N\n");
        return 2;
    }
    FILE* file = fopen(argv[1], "r");
    if (file == NULL) {
        perror(argv[1]);
        return 1;
    }
    EVP_PKEY* key = PEM_read_PrivateKey(file, NULL, NULL, NULL);
    fclose(file);
    if (key == NULL) {
        fprintf(stderr, "%s: no private key\n", argv[1]);
        return 1;
    }
    const long n = strtol(argv[2], NULL, 10);
    unsigned char message[1024];
    for (size_t i = 0; i < sizeof message; i++) message[i] = (unsigned char)('A' + i % 26);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, NULL);
    if (context == NULL || EVP_PKEY_sign_init(context) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(context, EVP_sha256()) != 1) {
        fprintf(stderr, "%s: no RSA signing context\n", argv[1]);
        return 1;
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    unsigned char signature[512];
    for (long i = 0; i < n; i++) {
        size_t length = sizeof signature;
        if (EVP_Digest(message, sizeof message, digest, NULL, EVP_sha256(), NULL) != 1 ||
            EVP_PKEY_sign(context, signature, &length, digest, sizeof digest) != 1) {
            fprintf(stderr, "signature %ld failed\n", i);
            return 1;
        }
    }
    EVP_PKEY_CTX_free(context);
    EVP_PKEY_free(key);
    return 0;
}

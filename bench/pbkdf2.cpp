// Time of one PBKDF2-HMAC-SHA256 derivation at the stored iteration count, and of a
// sign-in's password check (VerifyPassword) against such a value.

#include <chrono>
#include <cstdio>
#include <string>

#include "auth/password_hash.h"

// Both loops use one fixed password, so the two averages can be compared directly.
int main(int argc, char** argv) {
    using Clock = std::chrono::steady_clock;
    // Text that is no number gives 0 from atoi and is raised to 1, so the divisions by runs below
    // never divide by zero.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const std::string stored = vardok::HashPassword("kladovka2024");

    auto start = Clock::now();
    // Collects something from each call and is printed at the end, so the compiler cannot drop the
    // timed work as unused.
    std::size_t sink = 0;
    for (int i = 0; i < runs; ++i)
        sink += vardok::DerivePbkdf2Sha256("kladovka2024", "0123456789abcdef", vardok::kPasswordIterations).size();
    const double deriveMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / runs;

    start = Clock::now();
    for (int i = 0; i < runs; ++i) {
        // Reset for each check because VerifyPassword takes it as an output; its value is not read
        // here.
        bool rehash = false;
        sink += vardok::VerifyPassword(stored, "kladovka2024", rehash) ? 1 : 0;
    }
    const double verifyMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / runs;

    std::printf("PBKDF2-HMAC-SHA256, %d iterations, %d runs\n", vardok::kPasswordIterations, runs);
    std::printf("  derive: %.1f ms per hash\n", deriveMs);
    std::printf("  verify: %.1f ms per check  (%zu)\n", verifyMs, sink);
    return 0;
}

#pragma once
// Published SHA-256 test vectors, as the program writes digests (lower-case hex), so a test
// checks a digest against a value from outside the code under test.

namespace halvo::test {

// SHA-256 of no bytes.
inline constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// SHA-256 of "abc".
inline constexpr const char* kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

}  // namespace halvo::test

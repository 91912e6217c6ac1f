// What takes a second or more to make and never changes within a build (the
// template database, key pairs) is made once and shared by every test
// process: ctest runs each test in a process of its own, so a per-process
// cache would make it again for every test.
#pragma once

#include <functional>
#include <string>

namespace morvanta::testkit {

// The folder of `name` made from `recipe` (the text that decides its
// content: another recipe makes another folder). The first process to ask
// runs `build` on an empty folder under a file lock, and the folder is put
// in place whole; later callers, in any process, get it at once. Callers
// only read the folder. Throws what `build` throws.
std::string BuiltOnce(const std::string& name, const std::string& recipe,
                      const std::function<void(const std::string& folder)>& build);

// An RSA 2048 key pair in PEM, made once: "<folder>/private.pem" (PKCS#8)
// and "<folder>/public.pem" (SubjectPublicKeyInfo). Returns the folder.
std::string RsaKeyPair();

// Copies the pair of RsaKeyPair() to the two files given.
void CopyRsaKeyPair(const std::string& privateFile, const std::string& publicFile);

}  // namespace morvanta::testkit

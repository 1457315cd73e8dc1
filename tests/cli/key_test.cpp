// veltrix key: key files, fingerprints, signatures, the PEM export and import checked with the
// openssl command and the coreutils digests, damaged key files, and pre-shared secrets.
#include "cliRun.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

using namespace vxclitest;

namespace {

unsigned modeOf(const std::string& path)
{
    struct stat status = {};
    return stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0U;
}

/** The text of a key file's body: its hex lines joined and decoded. */
std::string keyFileBody(const std::string& path)
{
    std::string hex;
    const std::string content = readFile(path);
    for (size_t at = 0; at < content.size(); at = content.find('\n', at) + 1) {
        const std::string line = content.substr(at, content.find('\n', at) - at);
        hex += line.empty() || line[0] == '-' ? "" : line;
    }
    std::string text;
    for (size_t at = 0; at + 1 < hex.size(); at += 2) {
        text += static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16));
    }
    return text;
}

/** The modulus text of a key file (the "N: " line of its body). */
std::string modulusText(const std::string& path)
{
    const std::string body = keyFileBody(path);
    const size_t start = body.find("N: ") + 3;
    return body.substr(start, body.find('\n', start) - start);
}

/** A fingerprint as an independent program computes it: the first 32 bytes of the digest of
 *  the modulus text, as upper-case hex pairs joined by ":". */
std::string expectedFingerprint(const std::string& keyFile, const char* sumProgram)
{
    const std::string hex = runProgram({sumProgram}, modulusText(keyFile)).out;
    std::string fingerprint;
    for (size_t at = 0; at < 64; at += 2) {
        fingerprint += (at == 0 ? "" : ":") + hex.substr(at, 2);
    }
    for (char& c : fingerprint) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return fingerprint + "\n";
}

/** The key file `original` with `body` in place of its own, laid out as the library writes it:
 *  the BEGIN and FINGERPRINT lines, the body as lines of 80 upper-case hex digits, the end
 *  marker. */
std::string withBody(const std::string& original, const std::string& body)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (const char c : body) {
        const auto byte = static_cast<unsigned char>(c);
        hex += digits[byte >> 4U];
        hex += digits[byte & 0xfU];
    }
    std::string lines;
    for (size_t at = 0; at < hex.size(); at += 80) {
        lines += hex.substr(at, 80) + "\n";
    }
    const size_t headEnd = original.find('\n', original.find('\n') + 1) + 1;
    return original.substr(0, headEnd) + lines + original.substr(original.rfind("---- END"));
}

/** The offset in the key file `content` of the first hex digit of body byte `index`. */
size_t offsetOfBodyByte(const std::string& content, size_t index)
{
    size_t digits = 0;
    for (size_t at = 0; at < content.size();) {
        const size_t end = std::min(content.find('\n', at), content.size());
        if (content[at] != '-') {
            if (digits + (end - at) > 2 * index) {
                return at + 2 * index - digits;
            }
            digits += end - at;
        }
        at = end + 1;
    }
    return content.size();
}

/** Where the value of the body line `label` ("N" ... "D") starts in the body text. */
size_t valueOf(const std::string& body, const std::string& label)
{
    const size_t line = body.rfind(label + ": ", 0) == 0 ? 0 : body.find("\n" + label + ": ") + 1;
    return line + label.size() + 2;
}

/** `body` with its hex digit at `index` changed to another one. */
std::string digitChanged(std::string body, size_t index)
{
    body[index] = body[index] == '7' ? '8' : '7';
    return body;
}

/** A damaged copy of a key file, with what was done to it. */
struct damage
{
    std::string what;
    std::string content;
};

/** Damaged copies of the private key file `path`: cut at many points (every 29 bytes, and
 *  inside and around each number, the private exponent D above all), and with one digit changed
 *  in each number. */
std::vector<damage> damagedCopies(const std::string& path)
{
    const std::string intact = readFile(path);
    const std::string body = keyFileBody(path);
    const size_t dEnd = body.find('\n', valueOf(body, "D"));
    std::vector<damage> copies;
    const auto cut = [&](const std::string& what, size_t at) {
        copies.push_back({what + " (byte " + std::to_string(at) + ")", intact.substr(0, at)});
    };
    for (size_t at = 0; at < intact.size() - 60; at += 29) {
        cut("cut", at);
    }
    for (const char* label : {"N", "E", "P", "Q", "D"}) {
        cut(std::string("cut inside ") + label, offsetOfBodyByte(intact, valueOf(body, label) + 1));
        copies.push_back({std::string("a digit of ") + label + " changed",
                          withBody(intact, digitChanged(body, valueOf(body, label) + 3))});
    }
    for (const size_t back : {1, 2, 3, 60, 200}) {
        cut("cut inside D, " + std::to_string(back) + " digits short",
            offsetOfBodyByte(intact, dEnd - back));
    }
    cut("cut inside the last hex pair of D", offsetOfBodyByte(intact, dEnd - 1) + 1);
    cut("cut before the line end after D", offsetOfBodyByte(intact, dEnd));
    cut("cut right before the end marker", intact.rfind("---- END"));
    cut("cut inside the end marker", intact.rfind("---- END") + 20);
    copies.push_back(
        {"the last digit of D changed", withBody(intact, digitChanged(body, dEnd - 1))});
    copies.push_back(
        {"the D line dropped", withBody(intact, body.substr(0, valueOf(body, "D") - 3))});
    std::string publicEnd = intact;
    publicEnd.replace(publicEnd.rfind("PRIVATE"), 7, "PUBLIC");
    copies.push_back({"the end marker of a public key", publicEnd});
    return copies;
}

/** Two private keys, their public files and a signed file, made once for the whole suite. */
class keyTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        dir = std::make_unique<scratchDir>();
        for (const char* name : {"alice", "bob"}) {
            const runResult made = runVeltrix({"key", "generate", file(name)});
            ASSERT_EQ(made.status, 0) << made.err;
            ASSERT_EQ(runVeltrix({"key", "public", file(name), file(name) + ".pub"}).status, 0);
        }
        writeFile(file("message"), "the message to sign\n");
        ASSERT_EQ(runVeltrix({"key", "sign", "--key", file("alice"), file("message")}).status, 0);
        ASSERT_EQ(
            runVeltrix({"key", "export-pem", "-k", file("alice"), "-o", file("alice.pem")}).status,
            0);
    }

    static void TearDownTestSuite() { dir.reset(); }

    static std::string file(const std::string& name) { return dir->file(name); }

    static std::unique_ptr<scratchDir> dir;
};

std::unique_ptr<scratchDir> keyTest::dir;

TEST_F(keyTest, generatedKeyIsPrivateToItsOwnerWhateverTheUmask)
{
    for (const mode_t mask : {0000, 0022, 0277}) {
        const std::string key = file("masked" + std::to_string(mask));
        const mode_t saved = umask(mask);
        const runResult made = runVeltrix({"key", "generate", key});
        umask(saved);
        EXPECT_EQ(made.status, 0) << made.err;
        EXPECT_EQ(modeOf(key), 0600U) << "umask " << mask;
        EXPECT_EQ(readFile(key).rfind("---- BEGIN KEYSEAL 2048 BIT PRIVATE KEY ----\n", 0), 0U);
    }
}

TEST_F(keyTest, generateRefusesToOverwriteUnlessForced)
{
    const std::string key = file("existing");
    writeFile(key, "precious", 0644);
    const runResult refused = runVeltrix({"key", "generate", key});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(lineCount(refused.err), 1U);
    EXPECT_TRUE(contains(refused.err, "veltrix key generate: " + key));
    EXPECT_EQ(readFile(key), "precious");
    const runResult forced = runVeltrix({"key", "generate", "--force", key});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(modeOf(key), 0600U);
    EXPECT_EQ(runVeltrix({"key", "fingerprint", key}).out, forced.out);
}

TEST_F(keyTest, privateKeyOpenToOthersIsRefusedPublicKeyIsNot)
{
    const std::string shared = file("shared");
    writeFile(shared, readFile(file("alice")), 0640);
    const runResult refused = runVeltrix({"key", "fingerprint", shared});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "veltrix key fingerprint: the key file " + shared +
                               " is open to group or others (mode 0640); run chmod 600 " + shared +
                               "\n");
    const std::string published = file("published.pub");
    writeFile(published, readFile(file("alice.pub")), 0644);
    EXPECT_EQ(runVeltrix({"key", "fingerprint", published}).status, 0);
}

TEST_F(keyTest, fingerprintIsTheDigestOfTheModulusInKeyAndPublicFile)
{
    const std::string fingerprint = runVeltrix({"key", "fingerprint", file("alice")}).out;
    EXPECT_EQ(fingerprint, expectedFingerprint(file("alice"), "sha256sum"));
    EXPECT_EQ(fingerprint.size(), 96U);
    EXPECT_EQ(runVeltrix({"key", "fingerprint", file("alice.pub")}).out, fingerprint);
    EXPECT_NE(runVeltrix({"key", "fingerprint", file("bob")}).out, fingerprint);
    EXPECT_EQ(readFile(file("alice.pub")).rfind("---- BEGIN KEYSEAL 2048 BIT PUBLIC KEY ----\n", 0),
              0U);
}

TEST_F(keyTest, signatureVerifiesWithThePrivateOrThePublicKey)
{
    EXPECT_EQ(readFile(file("message.sig")).size(), 256U);
    for (const char* key : {"alice", "alice.pub"}) {
        const runResult got =
            runVeltrix({"key", "verify", "--key", file(key), file("message"), file("message.sig")});
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.out, "Verified OK\n");
    }
}

TEST_F(keyTest, changedFileOrWrongKeyFailsVerification)
{
    writeFile(file("changed"), "the message to sign.\n");
    const std::vector<std::string> cases[] = {
        {"--key", file("alice.pub"), file("changed"), file("message.sig")},
        {"--key", file("bob.pub"), file("message"), file("message.sig")},
        {"--key", file("bob"), file("message"), file("message.sig")},
        {"--key", file("alice"), file("message"), file("message")}};
    for (std::vector<std::string> args : cases) {
        args.insert(args.begin(), {"key", "verify"});
        const runResult got = runVeltrix(args);
        SCOPED_TRACE(::testing::PrintToString(args));
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.out, "Verification failure\n");
    }
}

TEST_F(keyTest, opensslVerifiesOurSignatureWithTheExportedKey)
{
    const auto verify = [](const std::string& target) {
        return runProgram({"openssl", "dgst", "-sha256", "-verify", file("alice.pem"), "-signature",
                           file("message.sig"), target});
    };
    const runResult good = verify(file("message"));
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(good.out, "Verified OK\n");
    writeFile(file("changed"), "the message to sign!\n");
    EXPECT_EQ(verify(file("changed")).status, 1);
}

TEST_F(keyTest, exportedPemIsTheCanonicalEncodingOfTheModulus)
{
    const std::string pem = readFile(file("alice.pem"));
    const runResult text =
        runProgram({"openssl", "pkey", "-pubin", "-in", file("alice.pem"), "-noout", "-text"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_TRUE(contains(text.out, "Public-Key: (2048 bit)"));
    // openssl writes the key back in its own encoding: identical bytes mean identical DER.
    EXPECT_EQ(runProgram({"openssl", "pkey", "-pubin", "-in", file("alice.pem"), "-pubout"}).out,
              pem);
    const runResult modulus =
        runProgram({"openssl", "rsa", "-pubin", "-in", file("alice.pem"), "-noout", "-modulus"});
    EXPECT_EQ(modulus.out, "Modulus=" + modulusText(file("alice")) + "\n");
    // Standard output by default, and the public key file exports the same key.
    EXPECT_EQ(runVeltrix({"key", "export-pem", "--key", file("alice")}).out, pem);
    EXPECT_EQ(runVeltrix({"key", "export-pem", "--key", file("alice.pub")}).out, pem);
}

TEST_F(keyTest, largeKeyTakesItsFingerprintFromSha512)
{
    const std::string key = file("large");
    // Finding 2048-bit primes takes a random while: seconds here, up to a minute or more under
    // emulation on a busy machine.
    const runResult made = runVeltrix({"key", "generate", "--bits", "4096", key}, "", 240);
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out, expectedFingerprint(key, "sha512sum"));
    const runResult pem = runVeltrix({"key", "export-pem", "-k", key});
    const runResult text = runProgram({"openssl", "pkey", "-pubin", "-noout", "-text"}, pem.out);
    EXPECT_TRUE(contains(text.out, "Public-Key: (4096 bit)")) << text.err;
}

TEST_F(keyTest, unusableKeyFilesGiveOneLineNamingTheFile)
{
    writeFile(file("text"), "just some text\n");
    writeFile(file("badhex"), "---- BEGIN KEYSEAL 2048 BIT PRIVATE KEY ----\nXYZ\n");
    // Each command that reads a key file, with KEY in place of the file.
    const std::vector<std::string> commands[] = {
        {"key", "fingerprint", "KEY"},
        {"key", "export-pem", "-k", "KEY"},
        {"key", "public", "KEY", file("out.pub")},
        {"key", "sign", "-k", "KEY", file("message"), "-o", file("out.sig")},
        {"key", "verify", "-k", "KEY", file("message"), file("message.sig")}};
    for (const char* name : {"absent", "text", "badhex", ""}) {
        for (std::vector<std::string> args : commands) {
            std::replace(args.begin(), args.end(), std::string("KEY"), file(name));
            const runResult got = runVeltrix(args);
            SCOPED_TRACE(::testing::PrintToString(args));
            EXPECT_EQ(got.status, 1);
            EXPECT_EQ(got.out, "");
            EXPECT_EQ(lineCount(got.err), 1U) << got.err;
            EXPECT_EQ(got.err.rfind("veltrix key " + args[1] + ": ", 0), 0U) << got.err;
            EXPECT_TRUE(contains(got.err, file(name)));
        }
    }
}

TEST_F(keyTest, signingNeedsThePrivateKey)
{
    const runResult got = runVeltrix(
        {"key", "sign", "-k", file("alice.pub"), file("message"), "-o", file("public.sig")});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(lineCount(got.err), 1U);
    EXPECT_TRUE(contains(got.err, file("alice.pub")));
}

// ---- Damaged key files ----

TEST_F(keyTest, noDamagedPrivateKeyEverMakesABadSignature)
{
    const std::string damaged = file("damaged");
    const std::string signature = file("damaged.sig");
    for (const damage& copy : damagedCopies(file("alice"))) {
        SCOPED_TRACE(copy.what);
        writeFile(damaged, copy.content);
        (void)unlink(signature.c_str());
        const runResult got =
            runVeltrix({"key", "sign", "-k", damaged, file("message"), "-o", signature});
        if (got.status == 0) {
            const runResult checked =
                runProgram({"openssl", "dgst", "-sha256", "-verify", file("alice.pem"),
                            "-signature", signature, file("message")});
            EXPECT_EQ(checked.status, 0) << "a signature that does not verify";
        }
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(lineCount(got.err), 1U) << got.err;
        EXPECT_EQ(got.err.rfind("veltrix key sign: ", 0), 0U) << got.err;
        EXPECT_TRUE(contains(got.err, damaged));
        EXPECT_EQ(access(signature.c_str(), F_OK), -1) << "a signature file was written";
    }
}

TEST_F(keyTest, everyCommandRefusesADamagedPrivateKey)
{
    const std::string intact = readFile(file("alice"));
    const std::string body = keyFileBody(file("alice"));
    const std::string cutShort =
        "is damaged: it does not end with \"---- END KEYSEAL 2048 BIT PRIVATE KEY ----\"";
    const std::string disagreeing = "is damaged: its parts do not agree";
    const std::pair<std::string, std::string> copies[] = {
        {intact.substr(0, offsetOfBodyByte(intact, valueOf(body, "D") + 100)), cutShort},
        {intact.substr(0, intact.rfind("---- END")), cutShort},
        {withBody(intact, digitChanged(body, valueOf(body, "D") + 100)), disagreeing},
        {withBody(intact, digitChanged(body, valueOf(body, "N") + 100)), disagreeing},
        {withBody(intact, digitChanged(body, valueOf(body, "E") + 5)), disagreeing},
        {withBody(intact, digitChanged(body, valueOf(body, "P") + 100)), disagreeing}};
    const std::string key = file("damaged");
    const std::vector<std::string> commands[] = {
        {"key", "fingerprint", key},
        {"key", "export-pem", "-k", key},
        {"key", "public", key, file("damaged.pub")},
        {"key", "sign", "-k", key, file("message"), "-o", file("damaged.sig")},
        {"key", "verify", "-k", key, file("message"), file("message.sig")}};
    for (const auto& [content, problem] : copies) {
        writeFile(key, content);
        for (const std::vector<std::string>& args : commands) {
            const runResult got = runVeltrix(args);
            SCOPED_TRACE(::testing::PrintToString(args) + " " + problem);
            EXPECT_EQ(got.status, 1);
            EXPECT_EQ(got.out, "");
            EXPECT_EQ(got.err,
                      "veltrix key " + args[1] + ": the key file " + key + " " + problem + "\n");
        }
    }
}

TEST_F(keyTest, damagedPublicKeyIsRefused)
{
    const std::string intact = readFile(file("alice.pub"));
    const std::string key = file("damaged.pub");
    for (const size_t at : {intact.rfind("---- END"), intact.size() - 10}) {
        writeFile(key, intact.substr(0, at), 0644);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"key", "fingerprint", key},
              {"key", "verify", "-k", key, file("message"), file("message.sig")}}) {
            const runResult got = runVeltrix(args);
            EXPECT_EQ(got.status, 1) << at;
            EXPECT_EQ(got.err, "veltrix key " + args[1] + ": the key file " + key +
                                   " is damaged: it does not end with \"---- END KEYSEAL 2048 BIT "
                                   "PUBLIC KEY ----\"\n");
        }
    }
}

TEST_F(keyTest, keyFileWithoutTheBlankOrLineFeedAfterItsEndMarkerIsWhole)
{
    const std::string intact = readFile(file("alice"));
    const std::string key = file("trimmed");
    for (const size_t drop : {1, 2}) {
        writeFile(key, intact.substr(0, intact.size() - drop));
        const runResult got =
            runVeltrix({"key", "sign", "-k", key, file("message"), "-o", file("trimmed.sig")});
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(readFile(file("trimmed.sig")), readFile(file("message.sig")));
    }
}

// ---- Verification ----

TEST_F(keyTest, failedVerificationSaysWhyOnStandardError)
{
    writeFile(file("changed"), "the message to sign.\n");
    const runResult got = runVeltrix(
        {"key", "verify", "--key", file("alice.pub"), file("changed"), file("message.sig")});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "Verification failure\n");
    EXPECT_EQ(got.err, "veltrix key verify: " + file("message.sig") + " is not a signature of " +
                           file("changed") + " by the key " + file("alice.pub") + "\n");
}

// ---- The key file argument ----

TEST_F(keyTest, aKeyFileMissingOrGivenTwiceIsAUsageErrorNamingBothWays)
{
    const struct
    {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"key", "sign", "-k", file("alice"), file("bob"), file("message")},
         "veltrix key sign: the key file is given twice: --key " + file("alice") +
             " and the first argument " + file("bob") + " (see \"veltrix key sign --help\")\n"},
        {{"key", "sign", "firmware.bin"},
         "veltrix key sign: --key is required, or with firmware.bin as KEYFILE, FILE is required "
         "(see \"veltrix key sign --help\")\n"},
        {{"key", "fingerprint"},
         "veltrix key fingerprint: --key is required, or KEYFILE is required as the first "
         "argument (see \"veltrix key fingerprint --help\")\n"},
    };

    for (const auto& misuse : cases) {
        const runResult got = runVeltrix(misuse.args);
        EXPECT_EQ(got.status, 2) << misuse.err;
        EXPECT_EQ(got.err, misuse.err);
    }
    EXPECT_EQ(runVeltrix({"key", "fingerprint", "-k", file("alice"), file("bob")}).status, 2);
}

TEST_F(keyTest, everyKeyCommandTakesTheKeyFileEitherWay)
{
    const std::string fingerprint = runVeltrix({"key", "fingerprint", file("alice")}).out;
    EXPECT_EQ(runVeltrix({"key", "fingerprint", "-k", file("alice")}).out, fingerprint);
    EXPECT_EQ(runVeltrix({"key", "fingerprint", "--key", file("alice.pub")}).out, fingerprint);
    EXPECT_EQ(runVeltrix({"key", "export-pem", file("alice")}).out, readFile(file("alice.pem")));
    ASSERT_EQ(runVeltrix({"key", "public", "-k", file("alice"), file("either.pub")}).status, 0);
    EXPECT_EQ(readFile(file("either.pub")), readFile(file("alice.pub")));
    ASSERT_EQ(runVeltrix({"key", "sign", file("alice"), file("message"), "-o", file("either.sig")})
                  .status,
              0);
    EXPECT_EQ(readFile(file("either.sig")), readFile(file("message.sig")));
    EXPECT_EQ(
        runVeltrix({"key", "verify", file("alice.pub"), file("message"), file("either.sig")}).out,
        "Verified OK\n");
    const runResult made = runVeltrix({"key", "generate", "-k", file("either.key")});
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(modeOf(file("either.key")), 0600U);
}

// ---- Help ----

TEST_F(keyTest, helpOfAKeySubcommandIsItsOwnHelp)
{
    for (const char* name : {"generate", "fingerprint", "public", "sign", "verify", "export-pem",
                             "import-pem", "psk"}) {
        const runResult topic = runVeltrix({"help", "key", name});
        EXPECT_EQ(topic.status, 0) << name << ": " << topic.err;
        EXPECT_EQ(topic.out, runVeltrix({"key", name, "--help"}).out) << name;
        EXPECT_TRUE(contains(topic.out, name));
    }
    const runResult unknown = runVeltrix({"help", "key", "rotate"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.err, "veltrix help: no command \"key rotate\" (see \"veltrix help\")\n");
}

// ---- PEM import ----

/** Runs openssl with `args`; the test fails when it does. */
void openssl(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const runResult run = runProgram(argv);
    ASSERT_EQ(run.status, 0) << ::testing::PrintToString(argv) << run.err;
}

TEST_F(keyTest, importedPrivateKeySignsWhatOpensslVerifies)
{
    openssl({"genrsa", "-out", file("made.pem"), "2048"});
    openssl({"rsa", "-in", file("made.pem"), "-traditional", "-out", file("made1.pem")});
    openssl({"rsa", "-in", file("made.pem"), "-pubout", "-out", file("made.pub.pem")});
    ASSERT_EQ(readFile(file("made.pem")).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0U);
    ASSERT_EQ(readFile(file("made1.pem")).rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0U);
    for (const char* pem : {"made.pem", "made1.pem"}) {
        SCOPED_TRACE(pem);
        const std::string key = file(pem + std::string(".key"));
        const mode_t saved = umask(0);
        const runResult imported = runVeltrix({"key", "import-pem", key, file(pem)});
        umask(saved);
        ASSERT_EQ(imported.status, 0) << imported.err;
        EXPECT_EQ(modeOf(key), 0600U);
        EXPECT_EQ(imported.out, runVeltrix({"key", "fingerprint", key}).out);
        EXPECT_EQ(readFile(key).rfind("---- BEGIN KEYSEAL 2048 BIT PRIVATE KEY ----\n", 0), 0U);
        const runResult signing =
            runVeltrix({"key", "sign", "-k", key, file("message"), "-o", file("imported.sig")});
        ASSERT_EQ(signing.status, 0) << signing.err;
        const runResult checked =
            runProgram({"openssl", "dgst", "-sha256", "-verify", file("made.pub.pem"), "-signature",
                        file("imported.sig"), file("message")});
        EXPECT_EQ(checked.out, "Verified OK\n") << checked.err;
        // The exported public key is openssl's own encoding of it, byte for byte.
        EXPECT_EQ(runVeltrix({"key", "export-pem", key}).out, readFile(file("made.pub.pem")));
    }
}

TEST_F(keyTest, importedPublicKeyVerifiesWhatOpensslSigned)
{
    openssl({"genrsa", "-out", file("made.pem"), "2048"});
    openssl({"rsa", "-in", file("made.pem"), "-pubout", "-out", file("spki.pem")});
    openssl({"rsa", "-in", file("made.pem"), "-RSAPublicKey_out", "-out", file("pkcs1.pem")});
    openssl({"dgst", "-sha256", "-sign", file("made.pem"), "-out", file("openssl.sig"),
             file("message")});
    for (const char* pem : {"spki.pem", "pkcs1.pem"}) {
        SCOPED_TRACE(pem);
        const std::string key = file(pem + std::string(".pub"));
        const runResult imported = runVeltrix({"key", "import-pem", "-k", key, file(pem)});
        ASSERT_EQ(imported.status, 0) << imported.err;
        EXPECT_EQ(readFile(key).rfind("---- BEGIN KEYSEAL 2048 BIT PUBLIC KEY ----\n", 0), 0U);
        const runResult verified =
            runVeltrix({"key", "verify", key, file("message"), file("openssl.sig")});
        EXPECT_EQ(verified.status, 0) << verified.err;
        EXPECT_EQ(verified.out, "Verified OK\n");
    }
}

TEST_F(keyTest, importReadsStandardInputAndRefusesToOverwriteUnlessForced)
{
    const std::string pem = runVeltrix({"key", "export-pem", file("bob")}).out;
    const std::string key = file("imported.pub");
    writeFile(key, "precious", 0644);
    const runResult refused = runVeltrix({"key", "import-pem", key, "-"}, pem);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "veltrix key import-pem: " + key + " already exists (--force replaces it)\n");
    EXPECT_EQ(readFile(key), "precious");
    const runResult forced = runVeltrix({"key", "import-pem", "--force", key, "-"}, pem);
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(forced.out, runVeltrix({"key", "fingerprint", file("bob")}).out);
}

TEST_F(keyTest, importSkipsTextBeforeTheBlockAndTakesCrlfLines)
{
    const std::string pem = runVeltrix({"key", "export-pem", file("alice")}).out;
    std::string crlf;
    for (const char c : pem) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    writeFile(file("explained.pem"), "Public key of alice: the device key\n" + crlf);
    const runResult imported =
        runVeltrix({"key", "import-pem", file("explained.pub"), file("explained.pem")});
    EXPECT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(imported.out, runVeltrix({"key", "fingerprint", file("alice")}).out);
    EXPECT_EQ(readFile(file("explained.pub")), readFile(file("alice.pub")));
}

TEST_F(keyTest, pemThatIsNotAnRsaKeyIsRefusedWithOneLine)
{
    openssl({"genrsa", "-out", file("made.pem"), "2048"});
    openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
             file("ec.pem")});
    openssl({"ec", "-in", file("ec.pem"), "-out", file("ec1.pem")});
    openssl({"pkey", "-in", file("ec.pem"), "-pubout", "-out", file("ec.pub.pem")});
    openssl({"genpkey", "-algorithm", "ed25519", "-out", file("ed.pem")});
    openssl({"genrsa", "-out", file("small.pem"), "1024"});
    openssl({"pkey", "-in", file("made.pem"), "-aes256", "-passout", "pass:secret", "-out",
             file("encrypted.pem")});
    openssl({"rsa", "-in", file("made.pem"), "-traditional", "-aes256", "-passout", "pass:secret",
             "-out", file("encrypted1.pem")});
    openssl({"rsa", "-in", file("made.pem"), "-traditional", "-outform", "DER", "-out",
             file("made.der")});
    writeFile(file("longer.der"), readFile(file("made.der")) + std::string(1, '\0'));
    const std::string longer = runProgram({"openssl", "base64", "-in", file("longer.der")}).out;
    const std::string made = readFile(file("made.pem"));
    std::string relabelled = made;
    relabelled.replace(relabelled.find("PRIVATE KEY"), 11, "CERTIFICATE");
    relabelled.replace(relabelled.rfind("PRIVATE KEY"), 11, "CERTIFICATE");
    // A changed base64 digit in the DER header breaks the structure; one in the modulus makes a
    // key whose numbers do not agree.
    std::string changedHeader = made;
    changedHeader[40] = changedHeader[40] == 'A' ? 'B' : 'A';
    std::string changedModulus = made;
    changedModulus[120] = changedModulus[120] == 'A' ? 'B' : 'A';

    struct refusal
    {
        std::string name;
        std::string content;
        std::string says; ///< what the line says after the file's name
    };

    const refusal cases[] = {
        {"ec.pem", readFile(file("ec.pem")),
         "holds an EC key (OID 1.2.840.10045.2.1), not an RSA key (rsaEncryption)"},
        {"ec1.pem", readFile(file("ec1.pem")), "holds \"EC PRIVATE KEY\", not an RSA key"},
        {"ec.pub.pem", readFile(file("ec.pub.pem")), "holds an EC key"},
        {"ed.pem", readFile(file("ed.pem")), "holds an Ed25519 key (OID 1.3.101.112)"},
        {"small.pem", readFile(file("small.pem")),
         "holds a 1024-bit RSA key; veltrix uses 2048 to 16384 bits"},
        {"encrypted.pem", readFile(file("encrypted.pem")), "holds an encrypted private key"},
        {"encrypted1.pem", readFile(file("encrypted1.pem")), "holds an encrypted private key"},
        {"longer.pem",
         "-----BEGIN RSA PRIVATE KEY-----\n" + longer + "-----END RSA PRIVATE KEY-----\n",
         "is not an RSA key: the RSAPrivateKey sequence is followed by 1 more byte"},
        {"relabelled.pem", relabelled, "holds \"CERTIFICATE\", not an RSA key"},
        {"header.pem", changedHeader, ""},
        {"modulus.pem", changedModulus, "holds an RSA private key whose parts do not agree"},
        {"half.pem", made.substr(0, made.size() / 2),
         "is cut short: it has no \"-----END PRIVATE KEY-----\" line"},
        {"noend.pem", made.substr(0, made.rfind("-----END")), "is cut short"},
        {"cutbase64.pem",
         made.substr(0, made.rfind("-----END") - 10) + "\n-----END PRIVATE KEY-----\n", ""},
        {"garbage.pem", "this is not a key\n", "is not PEM"},
        {"empty.pem", "", "is not PEM"}};
    const std::string key = file("refused.key");
    for (const refusal& one : cases) {
        SCOPED_TRACE(one.name);
        writeFile(file(one.name), one.content);
        const runResult got = runVeltrix({"key", "import-pem", key, file(one.name)});
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(lineCount(got.err), 1U) << got.err;
        EXPECT_EQ(got.err.rfind(
                      "veltrix key import-pem: the PEM file " + file(one.name) + " " + one.says, 0),
                  0U)
            << got.err;
        EXPECT_EQ(access(key.c_str(), F_OK), -1) << "a key file was written";
    }
}

// ---- Pre-shared secrets ----

TEST_F(keyTest, pskFileIsPrivateWhateverTheUmask)
{
    for (const mode_t mask : {0000, 0022, 0277}) {
        const std::string psk = file("masked" + std::to_string(mask) + ".psk");
        const mode_t saved = umask(mask);
        const runResult made = runVeltrix({"key", "psk", psk});
        umask(saved);
        EXPECT_EQ(made.status, 0) << made.err;
        EXPECT_EQ(made.out, "");
        EXPECT_EQ(modeOf(psk), 0600U) << "umask " << mask;
        EXPECT_TRUE(std::regex_match(readFile(psk), std::regex("[0-9a-f]{64}\n"))) << readFile(psk);
    }
}

TEST_F(keyTest, pskHoldsTheBytesAskedForAndDiffersEachTime)
{
    ASSERT_EQ(runVeltrix({"key", "psk", "--bytes", "16", file("short.psk")}).status, 0);
    EXPECT_TRUE(std::regex_match(readFile(file("short.psk")), std::regex("[0-9a-f]{32}\n")));
    ASSERT_EQ(runVeltrix({"key", "psk", file("one.psk")}).status, 0);
    ASSERT_EQ(runVeltrix({"key", "psk", file("two.psk")}).status, 0);
    EXPECT_NE(readFile(file("one.psk")), readFile(file("two.psk")));
    const runResult tooFew = runVeltrix({"key", "psk", "--bytes", "8", file("few.psk")});
    EXPECT_EQ(tooFew.status, 2);
    EXPECT_EQ(access(file("few.psk").c_str(), F_OK), -1);
}

TEST_F(keyTest, pskRefusesAnExistingFileUnlessForced)
{
    const std::string psk = file("existing.psk");
    writeFile(psk, "precious", 0640);
    const runResult refused = runVeltrix({"key", "psk", psk});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "veltrix key psk: " + psk + " already exists (--force replaces it)\n");
    EXPECT_EQ(readFile(psk), "precious");
    EXPECT_EQ(modeOf(psk), 0640U);
    const runResult forced = runVeltrix({"key", "psk", "--force", psk});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(modeOf(psk), 0600U);
    EXPECT_TRUE(std::regex_match(readFile(psk), std::regex("[0-9a-f]{64}\n")));
}

TEST_F(keyTest, pskForceReplacesALinkNotWhatItPointsTo)
{
    const std::string target = file("elsewhere");
    const std::string psk = file("linked.psk");
    writeFile(target, "not to be touched", 0644);
    ASSERT_EQ(symlink(target.c_str(), psk.c_str()), 0);
    EXPECT_EQ(runVeltrix({"key", "psk", psk}).status, 1);
    const runResult forced = runVeltrix({"key", "psk", "--force", psk});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(readFile(target), "not to be touched");
    EXPECT_EQ(modeOf(target), 0644U);
    struct stat status = {};
    ASSERT_EQ(lstat(psk.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600U);
}

TEST_F(keyTest, catRunsOnAWrittenSecretWithoutWarnings)
{
    const std::string psk = file("cat.psk");
    ASSERT_EQ(runVeltrix({"key", "psk", psk}).status, 0);
    const catPair ends = runCatPair(freePort(), {"--psk-file", psk}, "from the listener\n",
                                    {"--psk-file", psk}, "from the client\n");
    EXPECT_EQ(ends.client.status, 0) << ends.client.err;
    EXPECT_EQ(ends.client.out, "from the listener\n");
    EXPECT_EQ(ends.client.err, "");
    EXPECT_EQ(ends.listenerStatus, 0) << ends.listenerErr;
    EXPECT_EQ(ends.heard, "from the client\n");
    EXPECT_EQ(ends.listenerErr, "");
}

} // namespace

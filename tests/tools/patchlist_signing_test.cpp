// pelora-patchlist keygen, sign and check --public-key: the operator's side
// of signed lists, and the whole road of a signed release through
// pelora-mkpatch, nginx and pelora-patch with the key.
#include "support/nginx_server.h"
#include "support/test_support.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <filesystem>

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace testing_support;

namespace {

CommandResult patchlist(std::vector<std::string> args) {
  args.insert(args.begin(), binPath("pelora-patchlist"));
  return runCommand(args);
}

class PatchlistSigning : public TempFolderTest {
protected:
  // A new key pair: the secret key in FILE, the public key's line returned.
  std::string keygen(const std::string &file) {
    const CommandResult r = patchlist({"keygen", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), 8u + 64u + 1u) << r.out;
    return r.out.substr(0, r.out.size() - 1);
  }
  const std::string list = "1 FLD a.rar size=3 sha256=" + std::string(64, 'c') + "\n";
};

TEST_F(PatchlistSigning, KeygenWritesAPrivateKeyOnceAndPrintsThePublicKey) {
  const std::string publicKey = keygen("key");
  EXPECT_EQ(publicKey.rfind("ed25519:", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat("key", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string secret = readFile("key");
  EXPECT_EQ(secret.rfind("ed25519-secret:", 0), 0u);
  EXPECT_EQ(secret.size(), 15u + 64u + 1u);
  // An existing key is never replaced, and no temporary file is left.
  const CommandResult again = patchlist({"keygen", "key"});
  EXPECT_EQ(again.status, 2);
  EXPECT_THAT(again.err, HasSubstr("key already exists"));
  EXPECT_EQ(readFile("key"), secret);
  EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 1);
  // Two keys are two keys.
  EXPECT_NE(keygen("key2"), publicKey);
}

TEST_F(PatchlistSigning, SignThenCheckWithTheKeysOfARotation) {
  const std::string oldKey = keygen("old.key"), newKey = keygen("new.key");
  writeFile("other.txt", "2 FLD b.rar size=3 sha256=" + std::string(64, 'd') + "\n");
  writeFile("new.pub", newKey + "\n");
  struct Case {
    const char *name;
    std::string signWith;  // "" leaves the signature as the setup made it
    std::string signature; // when not empty: the .sig file's text instead
    std::vector<std::string> keys;
    int status;
    std::string finding;
  } const cases[] = {
      {"signed, checked with its key", "old.key", "", {oldKey}, 0, ""},
      {"the key from a file", "new.key", "", {"new.pub"}, 0, ""},
      {"rotation: either key, signed with the old", "old.key", "", {oldKey, newKey}, 0, ""},
      {"rotation: either key, signed with the new", "new.key", "", {oldKey, newKey}, 0, ""},
      {"rotation over: signed with the old",
       "old.key",
       "",
       {newKey},
       2,
       "list.txt.sig does not verify with the key given: the signature does not match the list"},
      {"the signature of another list",
       "",
       "other",
       {oldKey},
       2,
       "list.txt.sig does not verify with the key given: the signature does not match the list"},
      {"a truncated signature",
       "",
       "truncated",
       {oldKey},
       2,
       "list.txt.sig does not verify with the key given: the signature file is not one signature line"},
      {"no signature", "", "none", {oldKey}, 2, "no signature list.txt.sig"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    writeFile("list.txt", list);
    fs::remove("list.txt.sig");
    if (!c.signWith.empty()) {
      const CommandResult s = patchlist({"sign", "--key", c.signWith, "list.txt"});
      ASSERT_EQ(s.status, 0) << s.err;
      EXPECT_THAT(s.err, HasSubstr("signed list.txt: list.txt.sig"));
    }
    if (c.signature == "other") {
      ASSERT_EQ(patchlist({"sign", "--key", "old.key", "other.txt"}).status, 0);
      fs::copy_file("other.txt.sig", "list.txt.sig");
    } else if (c.signature == "truncated") {
      ASSERT_EQ(patchlist({"sign", "--key", "old.key", "list.txt"}).status, 0);
      writeFile("list.txt.sig", readFile("list.txt.sig").substr(0, 90));
    }
    std::vector<std::string> args = {"check"};
    for (const std::string &k : c.keys) {
      args.push_back("--public-key");
      args.push_back(k);
    }
    args.push_back("list.txt");
    const CommandResult r = patchlist(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.finding.empty())
      EXPECT_EQ(r.err.find(": error:"), std::string::npos) << r.err;
    else
      EXPECT_THAT(r.err, HasSubstr("list.txt: error: " + c.finding));
  }
}

// Only a list a launcher with the key takes is signed: every patch with its
// checksum, no parse fault.
TEST_F(PatchlistSigning, ListsALauncherWouldRefuseAreNotSigned) {
  keygen("key");
  struct Case {
    const char *name;
    std::string list;
    std::string error;
  } const cases[] = {
      {"a patch without sha256=", "1 FLD a.rar\n", "list.txt:1: error: a.rar has no sha256="},
      {"a parse fault", "0 FLD a.rar\n", "list.txt:1: error: Patch list parse error"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    writeFile("list.txt", c.list);
    const CommandResult r = patchlist({"sign", "--key", "key", "list.txt"});
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr(c.error));
    EXPECT_FALSE(fs::exists("list.txt.sig"));
  }
  writeFile("list.txt", list);
  writeFile("bad.key", "ed25519-secret:1234\n");
  const CommandResult r = patchlist({"sign", "--key", "bad.key", "list.txt"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("bad.key is not a secret key"));
}

// The whole road: a release made with pelora-mkpatch into a signed list
// (which warns that the old signature is stale), signed again, served by
// nginx over plain HTTP and applied by pelora-patch with the key; a list
// changed on the server afterwards is refused, with nothing applied.
TEST_F(PatchlistSigning, SignedReleaseThroughNginxAndATamperedListRefused) {
  for (const char *dir : {"old", "new", "srv/downloads", "game"})
    fs::create_directories(dir);
  writeFile("old/a.txt", "one");
  writeFile("new/a.txt", "two");
  const std::string publicKey = keygen("release.key");
  writeFile("srv/downloads/patchlist1.txt", "# releases\n");
  ASSERT_EQ(patchlist({"sign", "--key", "release.key", "srv/downloads/patchlist1.txt"}).status, 0);

  const CommandResult made = runCommand(
      {binPath("pelora-mkpatch"), "--list", "srv/downloads/patchlist1.txt", "old", "new", "srv/downloads/r1.grf"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_THAT(made.err, HasSubstr("warning: srv/downloads/patchlist1.txt.sig was made for the list before this "
                                  "change and no longer verifies; sign it again"));
  EXPECT_EQ(patchlist({"check", "--public-key", publicKey, "srv/downloads/patchlist1.txt"}).status, 2);
  ASSERT_EQ(patchlist({"sign", "--key", "release.key", "srv/downloads/patchlist1.txt"}).status, 0);
  EXPECT_EQ(patchlist({"check", "--public-key", publicKey, "srv/downloads/patchlist1.txt"}).status, 0);

  NginxServer nginx(folder() + "/nginx", folder() + "/srv");
  ASSERT_TRUE(nginx.running()) << nginx.errorLog();
  const auto patch = [&] {
    return runCommand({"/usr/bin/env", "PELORA_LIST_PUBLIC_KEY=" + publicKey, binPath("pelora-patch"), "--dir",
                       folder() + "/game", "--server", nginx.url()});
  };
  CommandResult r = patch();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile("game/a.txt"), "two");
  EXPECT_EQ(readFile("game/patcher.file"), "1");

  // A line added on the server without signing again.
  writeFile("srv/downloads/patchlist1.txt", readFile("srv/downloads/patchlist1.txt") + "2 FLD a.txt*\n");
  r = patch();
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_THAT(readFile("game/patcher/error.log"),
              HasSubstr("The patch list's signature did not verify (the signature does not match the list"));
  EXPECT_EQ(readFile("game/a.txt"), "two");
  EXPECT_EQ(readFile("game/patcher.file"), "1");
}

} // namespace

#include "proto/redact.hpp"

#include <gtest/gtest.h>

namespace tavik::proto {
namespace {

struct RedactCase {
  std::string_view input;
  std::string_view want;
};

void expect_all(std::initializer_list<RedactCase> cases, std::string (*fn)(std::string_view)) {
  for (const RedactCase& c : cases) EXPECT_EQ(fn(c.input), c.want) << "input: " << c.input;
}

TEST(StripAnsi, RemovesEscapeSequences) {
  expect_all(
      {
          {"\x1b[31mred\x1b[0m plain", "red plain"},
          {"a\x1b[1;2Hb", "ab"},
          {"title\x1b]0;window\x07 after", "title after"},
          {"osc\x1b]8;;http://x\x1b\\link", "osclink"},
          {"unterminated osc\x1b]0;never ends", "unterminated osc"},
          {"unterminated csi\x1b[12;", "unterminated csi"},
          {"trailing\x1b", "trailing"},
          {"two\x1b" "7chars", "twochars"},
          {"two\x1b\xc3\xa9x", "twox"},
          {"keeps\r\ttab\x07 and bell", "keeps\r\ttab\x07 and bell"},
          {"", ""},
      },
      strip_ansi);
}

TEST(RedactCommandOutput, KeyValuePairs) {
  expect_all(
      {
          {"password=hunter2", "password=[redacted]"},
          {"PASSWORD: hunter2", "PASSWORD: [redacted]"},
          {"api_key => sk-abcdefghijkl", "api_key => [redacted]"},
          {"password = hunter2 next", "password = [redacted] next"},
          {"token:\n  abc123\nnext line", "token:\n  [redacted]\nnext line"},
          {"password\nhunter2", "password\nhunter2"},
          {"secret :\n= value", "secret :\n= [redacted]"},
          {"monkey=banana", "monkey=[redacted]"},
          {"user=admin", "user=admin"},
          {"A=1", "A=1"},
          {"DB_HOST=localhost", "DB_HOST=[redacted]"},
          {"Db_host=localhost", "Db_host=localhost"},
          {"--token=abc", "--token=[redacted]"},
          {"access=1 refresh:2", "access=[redacted] refresh:[redacted]"},
          {"my-pass=x db.pwd=y", "my-pass=[redacted] db.pwd=[redacted]"},
          {"passage=x compass=y", "passage=x compass=y"},
          {"slack_webhook=abc", "slack_webhook=[redacted]"},
          {"password=", "password="},
          {"password= ", "password= "},
          {"code=ABCD-1234", "code=[code]"},
          {"otp: \"WXYZ-9876\"", "otp: \"[code]\""},
          {"exit code: 1", "exit code: 1"},
          {"HTTP code: 404", "HTTP code: 404"},
          {"your code: abc", "your code: [redacted]"},
          {"state=xyz&other=1", "state=[redacted]"},
      },
      redact_command_output);
}

TEST(RedactCommandOutput, QuotedValues) {
  expect_all(
      {
          {"{\"password\":\"hunter2\",\"user\":\"bob\"}", "{\"password\":\"[redacted]\",\"user\":\"bob\"}"},
          {"password = \"correct horse battery staple\" done", "password = \"[redacted]\" done"},
          {"password=\"one two\"", "password=\"[redacted]\""},
          {"password = \" spaced \"", "password = \" [redacted]\""},
          {"secret='a \\' b' ok", "secret='[redacted]' ok"},
          {"password = \"\"", "password = \"\""},
          {"token: \"open quote\nnext line\"", "token: \"[redacted]\nnext line\""},
          {"\"token\": \"abc\",", "\"token\": \"[redacted]\","},
          {"token: {", "token: {"},
          {"'secret' 'x' tail", "'secret' 'x' tail"},
      },
      redact_command_output);
}

TEST(RedactCommandOutput, AuthorizationHeaders) {
  expect_all(
      {
          {"Authorization: Bearer abc.def more words\nnext line", "Authorization: Bearer [redacted]\nnext line"},
          {"Authorization: abc123", "Authorization: [redacted]"},
          {"authorization: Basic dXNlcjpwYXNz", "authorization: Basic [redacted]"},
          {"Proxy-Authorization: Digest a b c", "Proxy-Authorization: Digest [redacted]"},
          {"Authorization: \"Bearer abc\"", "Authorization: \"Bearer [redacted]\""},
          {"Authorization: \"abc\" after", "Authorization: \"[redacted]\" after"},
          {"curl -H Authorization: secretvalue x", "curl -H Authorization: [redacted]"},
          {"Bearer abcdef", "Bearer [redacted]"},
          {"basic: credentials", "basic: [redacted]"},
      },
      redact_command_output);
}

TEST(RedactCommandOutput, TokensAndUrls) {
  expect_all(
      {
          {"export OPENAI_API_KEY sk-proj-abcdef123", "export OPENAI_API_KEY [redacted]"},
          {"key ghp_abcdefghijklmnop", "key [redacted]"},
          {"using ghp_0123456789abcdef.", "using [redacted]."},
          {"(github_pat_11ABCDEFG0123)", "([redacted])"},
          {"xoxb-1234-5678 glpat-abcdefgh AKIAIOSFODNN7EXAMPLE ya29.a0AfH6SM", "[redacted] [redacted] [redacted] [redacted]"},
          {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig", "jwt [redacted]"},
          {"sha 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", "sha [redacted]"},
          {"device code: WDJB-MJ7T", "device code: [code]"},
          {"device code: WDJB-MJHT", "device code: [redacted]"},
          {"enter WDJB-MJH7 at the page", "enter [code] at the page"},
          {"https://user:pass@example.com/path/x?q=1", "https://[redacted]@example.com/path/x?\u2026"},
          {"https://example.com/a#frag", "https://example.com/a?\u2026"},
          {"https://hooks.slack.com/services/T000/B000/XXXX", "https://hooks.slack.com/[redacted]"},
          {"https://Discord.com:443/api/webhooks/1/abc", "https://Discord.com:443/[redacted]"},
          {"https://acme.webhook.office.com/webhookb2/x", "https://acme.webhook.office.com/[redacted]"},
          {"https://hooks.slack.com/", "https://hooks.slack.com/"},
          {"https://api.example.com/v1/ghp_abcdefghijklmnop/x", "https://api.example.com/v1/[redacted]/x"},
          {"<https://a@b.com>", "<https://[redacted]@b.com>"},
          {"url=https://x.com/?token=1", "url=https://x.com/?\u2026"},
          {"got id=secret123,token=abc", "got id=secret123,token=[redacted]"},
          {"values a,ghp_abcdefghijklmnop", "values a,[redacted]"},
      },
      redact_command_output);
}

TEST(RedactCommandOutput, LeavesOrdinaryTextAlone) {
  expect_all(
      {
          {"Compiling tavik v0.1.0 (/home/me/src/tavik)\n    Finished dev [unoptimized] target(s) in 2.31s",
           "Compiling tavik v0.1.0 (/home/me/src/tavik)\n    Finished dev [unoptimized] target(s) in 2.31s"},
          {"error: expected `;`, found `}` at src/main.rs:10:5", "error: expected `;`, found `}` at src/main.rs:10:5"},
          {"PASS tests/auth.test.ts (3 tests)", "PASS tests/auth.test.ts (3 tests)"},
          {"../../some/very/long/relative/path/to/a/file_with_digits_123.txt",
           "../../some/very/long/relative/path/to/a/file_with_digits_123.txt"},
          {"/usr/lib/x86_64-linux-gnu/libsomething_long_name_12345.so",
           "/usr/lib/x86_64-linux-gnu/libsomething_long_name_12345.so"},
          {"HELLO-WORLD and TEAM-ALPHA-BETA", "HELLO-WORLD and TEAM-ALPHA-BETA"},
          {"On branch main\nnothing to commit, working tree clean", "On branch main\nnothing to commit, working tree clean"},
          {"https://github.com/acme/widgets/pull/42", "https://github.com/acme/widgets/pull/42"},
          {"a,b,c x=1 ratio:3", "a,b,c x=1 ratio:3"},
          {"[private key redacted]", "[private key redacted]"},
      },
      redact_command_output);
}

TEST(RedactCommandOutput, KeepsWhiteSpaceExactly) {
  expect_all(
      {
          {"\n\n  indented\t\tline  \n\n", "\n\n  indented\t\tline  \n\n"},
          {"a\u00a0b\u3000c\r\n", "a\u00a0b\u3000c\r\n"},
          {"", ""},
          {"   ", "   "},
          // A dropped word takes the white space before it along.
          {"Authorization: Bearer x   y  \nz", "Authorization: Bearer [redacted]  \nz"},
      },
      redact_command_output);
}

TEST(RedactCommandOutput, StripsEscapesBeforeScanning) {
  EXPECT_EQ(redact_command_output("\x1b[32mpassword=\x1b[0mhunter2\x1b[1"), "password=[redacted]");
}

TEST(RedactCommandOutput, ReplacesPrivateKeyBlocks) {
  expect_all(
      {
          {"before\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\nAAAA\n-----END OPENSSH PRIVATE "
           "KEY-----\nafter\n",
           "before\n[private key redacted]\nafter\n"},
          {"-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END CERTIFICATE-----\nMIIF\n-----END RSA PRIVATE "
           "KEY-----\nout",
           "[private key redacted]\nout"},
          {"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\nPRIVATE KEY mention\n",
           "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\nPRIVATE KEY mention\n"},
          {"x\n-----BEGIN PRIVATE KEY-----\nMIIEvQ\nAAAA", "x\n[private key redacted]\n"},
          // A key whose END never comes ends at the first line no key holds.
          {"line1\n-----BEGIN PRIVATE KEY-----\nMIIabc\nmake: *** [all] Error 2\nreal output after\n",
           "line1\n[private key redacted]\nmake: *** [all] Error 2\nreal output after\n"},
          {"-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,0A\n\nMIIE\n", "[private key redacted]\n"},
          {"-----BEGIN PRIVATE KEY----- inline -----END PRIVATE KEY-----\nnext", "[private key redacted]\nnext"},
          {"-----BEGIN EC PRIVATE KEY-----", "[private key redacted]"},
          // A text cut inside a key: everything up to the key's end goes.
          {"BAoIBABpsCKUkB/AHgJIN\n195TmBo5HJW8U00U3/l/lIc/C0jhLOTowjPkmL7BV8tB5NAbZhq4asiZHkP79b2b\n"
           "-----END RSA PRIVATE KEY-----\nafter",
           "[private key redacted]\nafter"},
          {"tail only\nMIIEvQ\n-----END PRIVATE KEY-----", "tail only\n[private key redacted]"},
          // An END naming a key where no key was: only the END line goes.
          {"make: building\nsrc/tls.c:12: const char *end = \"-----END RSA PRIVATE KEY-----\";\ntests passed: 412\n",
           "make: building\n[private key redacted]\ntests passed: 412\n"},
          {"MIIB\n-----END CERTIFICATE-----\nafter", "MIIB\n-----END CERTIFICATE-----\nafter"},
      },
      redact_command_output);
}

// Secret values given apart from their flag, glued to it, or as a user's
// password, and token shapes that are not written as key and value.
TEST(RedactCommandOutput, FlagsLoginsAndTokenShapes) {
  expect_all(
      {
          {"--password hunter2", "--password [redacted]"},
          {"run --api-token hunter2 --verbose", "run --api-token [redacted] --verbose"},
          {"api-key hunter2", "api-key [redacted]"},
          {"client_secret hunter2 tail", "client_secret [redacted] tail"},
          {"--password\nhunter2", "--password\nhunter2"},
          {"--password --verbose", "--password --verbose"},
          {"key points", "key points"},
          {"mysql -u root -phunter2 app", "mysql -u root -p[redacted] app"},
          {"/usr/bin/mysqldump -phunter2", "/usr/bin/mysqldump -p[redacted]"},
          {"mysql -p app", "mysql -p app"},
          {"ssh -p2222 host", "ssh -p2222 host"},
          {"curl -u admin:hunter2 https://x.com", "curl -u admin:[redacted] https://x.com"},
          {"curl --user admin:hunter2", "curl --user admin:[redacted]"},
          {"git push -u origin:main", "git push -u origin:main"},
          {"https://hooks.slack.com./services/T000/B000/XXXX", "https://hooks.slack.com./[redacted]"},
          {"https://HOOKS.slack.com../services/T000/B000/XXXX", "https://HOOKS.slack.com../[redacted]"},
          {"id ASIAY34FZKBOKMUTVV7A.", "id [redacted]."},
          {"machine api.example.com login me password hunter2", "machine api.example.com login me password [redacted]"},
          {"machine h\n  login me\n  password hunter2\nbuild ok", "machine h\n  login me\n  password [redacted]\nbuild ok"},
          {"the password is wrong\npassword reset failed", "the password is wrong\npassword reset failed"},
          {"sshpass -p hunter2 ssh deploy@host", "sshpass -p [redacted] ssh deploy@host"},
          {"/usr/bin/sshpass -p 'hunter 2' scp a b", "/usr/bin/sshpass -p '[redacted]' scp a b"},
          {"DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=c2VjcmV0a2V5==;EndpointSuffix=core.windows.net",
           "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=[redacted]"},
          {"token\thunter2", "token\t[redacted]"},
          {"token count 12", "token count 12"},
          {"ASIAN-PACIFIC ASIAPACIFIC", "ASIAN-PACIFIC ASIAPACIFIC"},
      },
      redact_command_output);
}

// What redaction writes is left as it is by a second pass: a recorded output
// may be redacted again wherever it is shown.
TEST(RedactCommandOutput, RedactedTextIsAFixedPoint) {
  for (std::string_view input : {
           "password=hunter2 code=ABCD-1234 otp: \"WXYZ-9876\"",
           "https://user:pass@example.com/path/x?q=1 https://hooks.slack.com/services/T/B/X",
           "Authorization: Bearer abc.def more\nkey ghp_abcdefghijklmnop",
           "x\n-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\ny",
           "curl -u admin:hunter2 --password hunter2; mysql -phunter2",
           "token: \"open quote\nnext line\"",
       }) {
    const std::string once = redact_command_output(input);
    EXPECT_EQ(redact_command_output(once), once) << input;
  }
}

// Long words of many small pieces cost no more than their length; the
// benchmark measures the speed, this only shows that nothing recurses per
// piece or breaks at such sizes.
TEST(RedactCommandOutput, LongWordsOfManyPieces) {
  std::string commas;
  for (int i = 0; i < 200'000; ++i) commas += "a,";
  EXPECT_EQ(redact_command_output(commas), commas);
  std::string dashes;
  for (int i = 0; i < 200'000; ++i) dashes += "-,";
  EXPECT_EQ(redact_command_output(dashes), dashes);
  std::string quotes(400'000, '\'');
  EXPECT_EQ(redact_command_output(quotes), quotes);
}

// Redacting the whole output and keeping its end: a key whose beginning lies
// before the kept end is still recognised.
TEST(RedactCommandOutput, TailIsCutAfterRedaction) {
  std::string key = "-----BEGIN RSA PRIVATE KEY-----\n";
  for (int i = 0; i < 25; ++i) key += "MIIEowIBAAKCAQEA1cXQ" + std::to_string(1000 + i) + "abcdefghijklmnopqrstuvwxyz0123456789ABCD\n";
  key += "-----END RSA PRIVATE KEY-----\n";
  const std::string filler(300, 'x');
  const std::string output = "start\n" + key + filler + "\n";
  const std::string tail = redact_command_output_tail(output, filler.size() + 100);
  // The raw output's last bytes begin inside the key; the redacted output is
  // short enough to be kept whole.
  EXPECT_EQ(tail, "start\n[private key redacted]\n" + filler + "\n");
  // A long output keeps exactly its end, from a character start.
  std::string wide;
  for (int i = 0; i < 5000; ++i) wide += "\u00e9t\u00e9 ";
  const std::string end = redact_command_output_tail(wide, 1001);
  EXPECT_TRUE(wide.ends_with(end));
  EXPECT_GE(end.size(), 999u);
  EXPECT_NE(static_cast<unsigned char>(end[0]) & 0xC0, 0x80);
  EXPECT_EQ(redact_command_output_tail("short password=x", 1000), "short password=[redacted]");
}

// Whatever surrounds them, these secrets never survive.
TEST(RedactCommandOutput, NoSecretSurvives) {
  constexpr std::string_view kSecret = "Zq8vXw2pLm4nRt6y";
  const std::string s(kSecret);
  const std::string inputs[] = {
      "password=" + s,
      "PASSWORD: " + s,
      "client_secret = \"" + s + " tail\"",
      "{\"refresh\":\"" + s + "\"}",
      "Authorization: Bearer " + s,
      "authorization: token " + s,
      "https://admin:" + s + "@db.example.com:5432/app",
      "export AWS_SECRET_ACCESS_KEY=" + s,
      "password:\n\n" + s,
      "\x1b[1mtoken\x1b[0m=" + s,
      "Cookie: " + s,
      "session_id='" + s + "'",
      "DATABASE_URL=postgres://u:" + s + "@h/db",
  };
  for (const std::string& input : inputs) {
    const std::string out = redact_command_output(input);
    EXPECT_EQ(out.find(kSecret), std::string::npos) << input << " -> " << out;
  }
}

TEST(CommandPrintsSecrets, RecognisesSecretPrintingCommands) {
  for (std::string_view line : {
           "cat ~/.ssh/id_rsa",
           "sudo cat .env",
           "bash -c 'cat .env.local'",
           "FOO=1 printenv",
           "env",
           "env -0",
           "gh auth token",
           "security find-generic-password -w -s x",
           "ls && cat config/credentials.json",
           "echo hi; /usr/bin/head -n 3 server.KEY",
           "less cert.pem | grep x",
           "set",
           "export -p",
           "declare",
           "gpg --decrypt secrets.gpg",
           "base64 -D blob",
           "pass show web/github",
           "op item get Login",
           "op read op://vault/item/field",
           "aws configure export-credentials",
           "az account get-access-token",
           "gcloud auth print-access-token",
           "nohup time xargs cat .netrc",
           "VALUE=`cat .npmrc`",
           "zsh -lc \"tail .pgpass\"",
           "cat ~/.docker/config.json",
           "cat ~/.kube/config",
           "cat /home/me/.config/gh/hosts.yml",
           "cat<.env",
           "cat < .env",
           "tac .env",
           "sed -n p .env",
           "awk 1 .env",
       })
    EXPECT_TRUE(command_prints_secrets(line)) << line;
}

TEST(CommandPrintsSecrets, LeavesOtherCommandsAlone) {
  for (std::string_view line : {
           "cat README.md",
           "env FOO=1 make",
           "pass",
           "Cat .env",
           "cat -n",
           "cat -- -env",
           "echo .env",
           "set -e",
           "export FOO=1",
           "gpg --encrypt x",
           "base64 file",
           "pass ls",
           "op item list",
           "gh auth status",
           "aws configure list",
           "az account show",
           "gcloud auth list",
           "security unlock-keychain",
           "FOO=1",
           "",
           "grep token .env",
           "bash script.sh",
           "cat config.json",
           "cat ~/.kube/config.d/readme",
           "sed -i s/a/b/ .env",
           "awk 1 notes.txt",
           "tac log.txt",
       })
    EXPECT_FALSE(command_prints_secrets(line)) << line;
}

}  // namespace
}  // namespace tavik::proto

/*
 * Checks how the tokens of a process's command line become a server name with a score, an identity
 * string, a sign-in verdict and a short label. Each function gets literal tokens and its result is
 * compared with a fixed value, so no process is started and the tests share no state.
 */
#include <gtest/gtest.h>

#include "preview/label.hpp"
#include "preview/server_kind.hpp"

namespace tavik::preview {
namespace {

using Tokens = std::vector<std::string>;

TEST(ServerKind, FrameworkByTheEarliestRowThatAnyTokenMatches) {
  struct Case {
    Tokens command;
    std::string_view name;
    int score;
  };
  // The order of the rows matched against beats the order of the tokens: node, next, dev, vite
  // gives Vite although next comes first. Case is ignored for next but not for node, so Node gets
  // the fallback score of 40, as an empty command does.
  const Case cases[] = {
      {{"node", "/home/a/proj/node_modules/vite/bin/vite.js"}, "Vite", 100},
      {{"next-server"}, "Next.js", 100},
      {{"NEXT"}, "Next.js", 100},
      {{"node", "next", "dev", "vite"}, "Vite", 100},
      {{"node", "miniflare.mjs"}, "Miniflare", 80},
      {{"node", "server.js"}, "Node HTTP server", 50},
      {{"/usr/local/bin/node"}, "Node HTTP server", 50},
      {{"Node"}, "HTTP server", 40},
      {{"make", "run"}, "HTTP server", 40},
      {{}, "HTTP server", 40},
  };
  for (const auto& c : cases) {
    auto kind = framework(c.command);
    EXPECT_EQ(kind.name, c.name) << ::testing::PrintToString(c.command);
    EXPECT_EQ(kind.score, c.score) << ::testing::PrintToString(c.command);
  }
}

TEST(ServerKind, IdentityLeavesThePortOut) {
  EXPECT_EQ(command_identity({"npm", "run", "dev", "--", "--port", "3001"}),
            command_identity({"npm", "run", "dev", "--", "--port", "3002"}));
  EXPECT_EQ(command_identity({"vite", "--port=5173"}), command_identity({"vite", "--port=5174"}));
  EXPECT_EQ(command_identity({"vite", "--port=5173", "PORT=3"}), "vite");
  // Tokens are joined by NUL bytes, so the length is given: 7 + 1 + 2 + 1 + 11 = 22. Without it
  // the string would end after python3.
  EXPECT_EQ(command_identity({"python3", "-m", "http.server", "8000"}), std::string("python3\0-m\0http.server", 22));
  // Here +8000 and 00080 are dropped as ports, while 65536 and -5 stay. The literal is split
  // because \065 would be read as one octal escape.
  EXPECT_EQ(command_identity({"python3", "-m", "http.server", "+8000", "00080", "65536", "-5"}),
            std::string("python3\0-m\0http.server\0" "65536\0-5", 31));
  EXPECT_EQ(command_identity({"serve", "8000"}), std::string("serve\0" "8000", 10));
  // The first --port takes the second as its value, so y stays.
  EXPECT_EQ(command_identity({"x", "--port", "--port", "y"}), std::string("x\0y", 3));
}

TEST(ServerKind, SignInStepsByAnExactWordAfterTheProgram) {
  EXPECT_TRUE(is_sign_in_command(Tokens{"gh", "auth", "login"}));
  EXPECT_TRUE(is_sign_in_command(Tokens{"codex", "login"}));
  EXPECT_TRUE(is_sign_in_command(Tokens{"npm", "run", "login"}));
  // The first token is the program, so it does not count.
  EXPECT_FALSE(is_sign_in_command(Tokens{"login"}));
  EXPECT_FALSE(is_sign_in_command(Tokens{"node", "server.js", "--", "login"}));
  EXPECT_FALSE(is_sign_in_command(Tokens{"app", "Login", "--login"}));
}

TEST(ProcessLabel, ShortLabelsWithoutOptionValues) {
  struct Case {
    Tokens tokens;
    std::string want;
  };
  // An option's value must not become the script name: --require and --api-key skip the next
  // token, --inspect does not. The hash suffix is cut only for the path under target/debug/deps.
  const Case cases[] = {
      {{}, ""},
      {{"/usr/bin/a+b"}, ""},
      {{std::string(41, 'x')}, ""},
      {{"/usr/local/bin/node", "/app/node_modules/.bin/vite", "--port", "5173"}, "vite"},
      {{"node", "/app/node_modules/next/dist/bin/next", "dev"}, "next"},
      {{"node", "node_modules/@scope/cli/bin.js"}, "@scope/cli"},
      {{"node", "server.js"}, "node server.js"},
      {{"node", "--inspect", "server.js"}, "node server.js"},
      {{"node", "--require", "ts-node/register", "server.ts"}, "node server.ts"},
      {{"node", "-e", "code"}, "node"},
      {{"node", "--api-key", "s3cret", "server.js"}, "node server.js"},
      {{"node", "--api-key=s3cret", "server.js"}, "node server.js"},
      {{"python3", "-m", "http.server", "8000"}, "python3 -m http.server"},
      {{"python3", "-u", "manage.py", "runserver"}, "python3 manage.py"},
      {{"Python3", "app.py"}, "Python3 app.py"},
      {{"npm", "run", "dev"}, "npm run dev"},
      {{"pnpm", "dev"}, "pnpm dev"},
      {{"yarn", "install"}, "yarn"},
      {{"npx", "vite"}, "npx vite"},
      {{"go", "run", "main.go"}, "go run main.go"},
      {{"cargo", "run"}, "cargo run"},
      {{"npm", "test", "unit"}, "npm test"},
      {{"/work/target/debug/deps/shop_api-0123456789abcdef"}, "cargo test shop_api"},
      {{"/work/bin/shop_api-0123456789abcdef"}, "shop_api-0123456789abcdef"},
      {{"vite", "--host"}, "vite"},
      {{"rails", "server"}, "rails"},
  };
  for (const auto& c : cases) EXPECT_EQ(process_label(c.tokens), c.want) << ::testing::PrintToString(c.tokens);
}

}  // namespace
}  // namespace tavik::preview

/*
 * Pins down how a Dockerfile's text is read and planned, together with shell word splitting, byte
 * size formatting and build error texts from the neighbouring headers. Planning is checked by
 * tables of small Dockerfiles whose expected base, parents, name and findings sit beside the text,
 * with failures and path handling in tests of their own. The instruction reader beneath it is also
 * compared with an independent parser run through node, so that test needs node and the installed
 * npm package. Both readings are flattened to the same text form before comparison.
 */
#include "sdk/images/dockerfile.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "sdk/images/build.h"
#include "sdk/images/shell_words.h"

namespace cov::sdk::images {
namespace {

// One Dockerfile and the plan expected from it. The path matters as much as the text, because the
// image name is derived from it when none is registered.
struct PlanCase {
  const char* what;
  const char* path;
  const char* text;
  // The image as the last FROM writes it, unexpanded: "FROM $BASE" gives "$BASE", and a FROM that
  // names an earlier stage gives that stage's name.
  const char* base;
  // Compared in order and without duplicates. Images named by COPY or RUN come before those of the
  // earlier FROM lines, so "FROM a", "COPY --from=later", "FROM b AS later", "FROM c" gives later,
  // a, b.
  std::vector<std::string> parents;
  bool base_is_stage;
  const char* name;
  std::vector<std::string> findings;  // "L:KEYWORD" and "L:ref:$" / "L:ref:@"
};

// Flattens both kinds of finding into strings, so that one vector comparison covers line, content
// and reason, and a mismatch prints readably.
std::vector<std::string> findings_of(const DockerfilePlan& p) {
  std::vector<std::string> out;
  // No-effect instructions go first whatever their line, so a case that has both kinds must list
  // its expected findings in this order and not by line number.
  for (const auto& n : p.no_effect_instructions)
    out.push_back(std::to_string(n.line) + ":" + n.keyword);
  // The mark after the last colon is the reason: "FROM a@$B" has both an argument and a digest
  // sign, and the expected "1:a@$B:$" shows that the build argument takes precedence.
  for (const auto& u : p.unresolved_references)
    out.push_back(std::to_string(u.line) + ":" + u.reference + ":" +
                  (u.reason == UnresolvedReason::BuildArgExpansion ? "$" : "@"));
  return out;
}

TEST(PlanDockerfile, Cases) {
  // In the terminator case " EOF", "EOF " and a tabbed EOF all stay in the body, which hides "FROM
  // b"; the bare EOF then closes it and "FROM c" becomes the base.
  const PlanCase cases[] = {
      {"expose",
       "/src/app/Dockerfile",
       "FROM node:20\nEXPOSE 3000\n",
       "node:20",
       {},
       false,
       "app",
       {"2:EXPOSE"}},
      {"stages",
       "/x/Dockerfile",
       "FROM gcc:13 AS build\nRUN make\nFROM alpine:3.19\nCOPY --from=build /out /bin/app\n",
       "alpine:3.19",
       {"gcc:13"},
       false,
       "x",
       {}},
      {"base is stage",
       "/x/Dockerfile",
       "FROM alpine AS base\nFROM base\n",
       "base",
       {"alpine"},
       true,
       "x",
       {}},
      {"lower-case as", "/x/Dockerfile", "from ubuntu as b\n", "ubuntu", {}, false, "x", {}},
      {"platform flag",
       "/x/Dockerfile",
       "FROM --platform=$BUILDPLATFORM gcc:13 AS build\n",
       "gcc:13",
       {},
       false,
       "x",
       {}},
      {"flag value apart",
       "/x/Dockerfile",
       "FROM --platform linux/amd64 gcc:13\n",
       "gcc:13",
       {},
       false,
       "x",
       {}},
      {"extra words", "/x/Dockerfile", "FROM a AS b extra\n", "a", {}, false, "x", {}},
      {"build arg", "/x/Dockerfile", "FROM $BASE\n", "$BASE", {}, false, "x", {"1:$BASE:$"}},
      {"digest",
       "/x/Dockerfile",
       "FROM alpine@sha256:ab\n",
       "alpine@sha256:ab",
       {},
       false,
       "x",
       {"1:alpine@sha256:ab:@"}},
      {"both marks", "/x/Dockerfile", "FROM a@$B\n", "a@$B", {}, false, "x", {"1:a@$B:$"}},
      {"copy from scratch and twice",
       "/x/Dockerfile",
       "FROM z\nCOPY --from=Scratch a b\nCOPY --from=alpine:3 a b\nCOPY --from=alpine:3 a b\nCOPY "
       "--from alpine a b\nCOPY --FROM=up a b\n",
       "z",
       {"alpine:3", "alpine"},
       false,
       "x",
       {}},
      {"run mounts",
       "/x/Dockerfile",
       "FROM z\nRUN --mount=type=cache,target=/c,from=cachebase make\nRUN echo --mount=from=x\n",
       "z",
       {"cachebase", "x"},
       false,
       "x",
       {}},
      {"from used as base is no parent",
       "/x/Dockerfile",
       "FROM z\nCOPY --from=alpine a b\nFROM alpine\n",
       "alpine",
       {"z"},
       false,
       "x",
       {}},
      {"stage declared later still a parent",
       "/x/Dockerfile",
       "FROM a\nCOPY --from=later x y\nFROM b AS later\nFROM c\n",
       "c",
       {"later", "a", "b"},
       false,
       "x",
       {}},
      {"continuation",
       "/x/Dockerfile",
       "FROM z\nRUN apk add \\\n    curl\nLABEL a=b\n",
       "z",
       {},
       false,
       "x",
       {"4:LABEL"}},
      {"empty line ends continuation",
       "/x/Dockerfile",
       "FROM z\nRUN a \\\n\nEXPOSE 1\n",
       "z",
       {},
       false,
       "x",
       {"4:EXPOSE"}},
      {"comment inside continuation",
       "/x/Dockerfile",
       "FROM z\nRUN a \\\n# note \\\nEXPOSE 1\n",
       "z",
       {},
       false,
       "x",
       {}},
      {"crlf and no final newline",
       "/x/Dockerfile",
       "FROM z\r\nVOLUME /v",
       "z",
       {},
       false,
       "x",
       {"2:VOLUME"}},
      {"no-effect words",
       "/x/Dockerfile",
       "FROM z\nshell [\"a\"]\nONBUILD RUN x\nSTOPSIGNAL 9\nHEALTHCHECK NONE\nENV A=1\n",
       "z",
       {},
       false,
       "x",
       {"2:SHELL", "3:ONBUILD", "4:STOPSIGNAL", "5:HEALTHCHECK"}},
      {"stem", "/x/web.Dockerfile", "FROM z\n", "z", {}, false, "web", {}},
      {"dockerfile.prod in padded dir",
       "/api /Dockerfile.prod",
       "FROM z\n",
       "z",
       {},
       false,
       "api",
       {}},
      {"dot name", "/x/.dockerfile", "FROM z\n", "z", {}, false, ".dockerfile", {}},
      {"root dockerfile", "/Dockerfile", "FROM z\n", "z", {}, false, "sandbox-image", {}},
      // Heredoc bodies are no instructions, whatever their lines say.
      {"run heredoc",
       "/x/Dockerfile",
       "FROM python:3\nRUN <<EOF python3\nfrom os import path\nEXPOSE 1\nEOF\nEXPOSE 2\n",
       "python:3",
       {},
       false,
       "x",
       {"6:EXPOSE"}},
      {"copy heredoc",
       "/x/Dockerfile",
       "FROM alpine\nCOPY <<EOF /etc/x\nFROM evil:1\nEOF\n",
       "alpine",
       {},
       false,
       "x",
       {}},
      {"add heredoc quoted, tabs stripped",
       "/x/Dockerfile",
       "FROM a\nADD <<-'END' /x\nFROM b\n\tEND\nVOLUME /v\n",
       "a",
       {},
       false,
       "x",
       {"5:VOLUME"}},
      {"two heredocs on one line",
       "/x/Dockerfile",
       "FROM a\nRUN <<\"A\" <<B cat\nFROM b\nA\nLABEL x\nB\nEXPOSE 1\n",
       "a",
       {},
       false,
       "x",
       {"7:EXPOSE"}},
      {"heredoc behind onbuild",
       "/x/Dockerfile",
       "FROM a\nONBUILD RUN <<X\nFROM y\nX\n",
       "a",
       {},
       false,
       "x",
       {"2:ONBUILD"}},
      {"terminator only when alone on its line",
       "/x/Dockerfile",
       "FROM a\nRUN <<EOF\n EOF\nEOF \n\tEOF\nFROM b\nEOF\nFROM c\n",
       "c",
       {"a"},
       false,
       "x",
       {}},
      {"unterminated heredoc runs to the end",
       "/x/Dockerfile",
       "FROM a\nRUN <<EOF\nFROM b\n",
       "a",
       {},
       false,
       "x",
       {}},
      {"no heredoc: quoted, here-string, inside a word, other instruction",
       "/x/Dockerfile",
       "FROM a\nRUN echo \"<<E\"\nFROM b\nRUN cat <<<E\nFROM c\nRUN x<<E\nFROM d\nENV V=<<E\nFROM "
       "e\n",
       "e",
       {"a", "b", "c", "d"},
       false,
       "x",
       {}},
      {"numeric --from below the stages so far names a stage",
       "/x/Dockerfile",
       "FROM golang AS build\nFROM alpine\nCOPY --from=0 /a /b\nCOPY --from 1 /a /b\nRUN "
       "--mount=from=0,target=/m make\nCOPY --from=2 /a /b\n",
       "alpine",
       {"golang", "2"},
       false,
       "x",
       {}},
  };
  // The case's label is streamed into each check, since the failing line number is the same for
  // all cases.
  for (const auto& c : cases) {
    // Without a context directory and a registered name the planner has to derive both from the
    // path. The paths are absolute, so the outcome does not depend on where the test runs.
    auto p = plan_dockerfile(c.path, std::nullopt, c.text, std::nullopt);
    // Must be fatal, because the checks below dereference the plan. The error is read only when
    // the assertion fails, as the streamed part is not evaluated otherwise.
    ASSERT_TRUE(p) << c.what << ": " << p.error().message;
    EXPECT_EQ(p->base_image, c.base) << c.what;
    EXPECT_EQ(p->parent_images, c.parents) << c.what;
    EXPECT_EQ(p->base_is_stage, c.base_is_stage) << c.what;
    EXPECT_EQ(p->image_name, c.name) << c.what;
    EXPECT_EQ(findings_of(*p), c.findings) << c.what;
    // The text has to come through unchanged, carriage returns and a missing final newline
    // included.
    EXPECT_EQ(p->dockerfile_text, c.text) << c.what;
    EXPECT_FALSE(p->import_image_reference) << c.what;
  }
}

// Instructions and their lines as dockerfile-ast (a Dockerfile parser of the
// editor tooling, a development dependency) reads them: "WORD first last"
// per instruction, lines from 1.
std::string dockerfile_ast_reading(const std::string& text) {
  // The environment variable is looked up at run time and wins over the path compiled in, which
  // serves when the variable is unset or empty.
  const char* dir = std::getenv("COV_SOURCE_DIR");
  std::string module =
      std::string(dir && *dir ? dir : COV_SOURCE_DIR) + "/node_modules/dockerfile-ast";
  // The process id keeps test processes running at the same time from overwriting each other's
  // input. Calls within one process reuse the name, which works because each removes the file
  // before it returns.
  std::string file =
      (std::filesystem::temp_directory_path() / ("cov-dockerfile-" + std::to_string(::getpid())))
          .string();
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before node opens it. Binary mode leaves line endings alone for the CRLF sample.
  std::ofstream(file, std::ios::binary) << text;
  // The script is passed inside double quotes on a shell command line, so it may use single quotes
  // but no double quotes, dollar signs or backticks. With "node -e" the first extra argument is
  // process.argv[1], here the module, and the second is the input file. The parser counts lines
  // from 0, hence the + 1.
  const std::string script =
      "const {DockerfileParser} = require(process.argv[1]);"
      "const text = require('fs').readFileSync(process.argv[2], 'utf8');"
      "for (const i of DockerfileParser.parse(text).getInstructions()) {"
      "  const r = i.getRange();"
      "  console.log(i.getKeyword() + ' ' + (r.start.line + 1) + ' ' + (r.end.line + 1));"
      "}";
  // Stderr is merged into the output so that the failure message can show why node stopped.
  std::string cmd = "node -e \"" + script + "\" '" + module + "' '" + file + "' 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  // The pipe has been read to its end by now; closing it waits for the command and yields its exit
  // status.
  int rc = ::pclose(p);
  std::filesystem::remove(file);
  // Not fatal, because a fatal assertion cannot be used in a function returning a string. The
  // output is still returned, and the caller's comparison runs on it.
  if (rc != 0) ADD_FAILURE() << "dockerfile-ast did not run (npm ci installs it): " << out;
  return out;
}

// Has to match the node script's output byte for byte, including the newline after the last
// instruction.
std::string planner_reading(const std::string& text) {
  std::string out;
  for (const auto& i : read_dockerfile_instructions(text))
    out += i.word + " " + std::to_string(i.first_line) + " " + std::to_string(i.last_line) + "\n";
  return out;
}

TEST(ReadDockerfileInstructions, AgreesWithDockerfileAst) {
  const char* files[] = {
      // A script run by python3 from a heredoc.
      R"(# syntax=docker/dockerfile:1.4
FROM python:3.12-slim AS base
WORKDIR /app
RUN <<EOF python3
from os import path
import sys
print(path.join("a", "b"), file=sys.stderr)
EOF
COPY requirements.txt .
RUN pip install --no-cache-dir -r requirements.txt
CMD ["python3", "-m", "app"]
)",
      // Configuration files written with COPY heredocs.
      R"(FROM nginx:1.25-alpine
COPY <<EOF /etc/nginx/conf.d/default.conf
server {
    listen 80;
    location / {
        root /usr/share/nginx/html;
    }
}
EOF
COPY <<EOF /etc/motd
FROM evil:1
EOF
EXPOSE 80
)",
      // Two stages, the second copying from the first by its index.
      R"(FROM golang:1.22 AS build
WORKDIR /src
COPY go.mod go.sum ./
RUN --mount=type=cache,target=/go/pkg/mod \
    go mod download
COPY . .
RUN CGO_ENABLED=0 go build -o /out/app ./cmd/app

FROM gcr.io/distroless/static
COPY --from=0 /out/app /app
ENTRYPOINT ["/app"]
)",
      // A quoted "<<-" heredoc, tab-indented up to its terminator.
      "FROM debian:bookworm\n"
      "RUN <<-'SCRIPT' bash\n"
      "\tset -eu\n"
      "\tapt-get update\n"
      "\tif [ -n \"$X\" ]; then\n"
      "\t\techo \"$X\"\n"
      "\tfi\n"
      "\tSCRIPT\n"
      "RUN echo done\n",
      // Two heredocs on one line, read one after the other.
      R"(FROM alpine:3.19
COPY <<robots.txt <<humans.txt /usr/share/html/
User-agent: *
Disallow: /
robots.txt
/* TEAM */
RUN rm -rf /
humans.txt
RUN ls /usr/share/html
)",
      // A heredoc redirected into a file, after a continued line.
      R"(FROM ubuntu:22.04
RUN apt-get update && \
    apt-get install -y curl
RUN cat <<EOF > /etc/apt/apt.conf.d/99retries
Acquire::Retries "3";
EOF
HEALTHCHECK CMD curl -f http://localhost/ || exit 1
)",
      // Look-alikes that open no heredoc.
      R"(FROM bash:5
RUN echo "<<EOF" > /tmp/x
RUN cat <<<"FROM inline"
RUN echo a<<EOF
FROM b
ENV A=<<EOF
)",
      // Lines that only look like the terminator.
      "FROM alpine\nRUN <<EOF sh\necho one \\\n EOF\nEOF \n# not a comment here\n\tEOF\nEOF\n"
      "LABEL done=yes\n",
      // Carriage-return line feeds.
      "FROM alpine\r\nRUN <<EOF\r\necho hi\r\nEOF\r\nEXPOSE 8080\r\n",
      // ADD and ONBUILD heredocs.
      R"(FROM node:20 AS deps
ADD <<EOF /app/.npmrc
registry=https://registry.npmjs.org/
EOF
ONBUILD RUN <<EOF
FROM y
EOF
FROM deps
)",
      // A heredoc never closed takes the rest of the file.
      "FROM alpine\nRUN <<EOF\necho hi\nFROM other",
  };
  // Starts one node process per sample and prints the whole sample on a mismatch.
  for (const char* text : files)
    EXPECT_EQ(planner_reading(text), dockerfile_ast_reading(text)) << text;
}

TEST(PlanDockerfile, Failures) {
  const std::pair<const char*, const char*> cases[] = {
      {"FROM --platform linux/amd64\n", "missing value for Dockerfile flag '--platform'"},
      {"FROM --platform=linux/amd64\n", "invalid Dockerfile flag syntax: --platform=linux/amd64"},
      {"FROM --platform=x\tgcc\n", "invalid Dockerfile flag syntax: --platform=x\tgcc"},
      {"FROM alpine ubuntu\n", "line 1: unsupported FROM syntax 'alpine ubuntu'"},
      {"# c\nFROM a AS\n", "line 2: FROM ... AS must include a stage name"},
      {"FROM 'a\n", "line 1: invalid FROM syntax ''a'"},
      {"FROM\nFROM a b\n", "line 1: FROM must include a base image"},
      {"FROM a\nRUN <<EOF\nx\nEOF\nFROM b c\n", "line 5: unsupported FROM syntax 'b c'"},
      {"", "Dockerfile must contain a FROM instruction"},
      {"# only\n\n  \n", "Dockerfile must contain a FROM instruction"},
  };
  for (const auto& [text, message] : cases) {
    auto p = plan_dockerfile("/x/Dockerfile", std::nullopt, text, std::nullopt);
    ASSERT_FALSE(p) << text;
    EXPECT_EQ(p.error().message, message);
    // The io flag is reserved for an unreadable working directory, so errors in the text must
    // leave it false.
    EXPECT_FALSE(p.error().io);
  }
}

// Covers what the case table leaves out: a given context directory, a registered name and relative
// paths.
TEST(PlanDockerfile, PathsAndNames) {
  auto p = plan_dockerfile("/x/Dockerfile", std::string("/w/ctx"), "FROM a\n", std::string(""));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->context_dir, "/w/ctx");
  EXPECT_EQ(p->image_name, "");  // a given name, even empty, wins
  // An empty path yields the working directory with its separator kept, so from /w it is "/w/" and
  // appending "ctx" gives the expected "/w/ctx".
  auto cwd = absolute_path("");
  ASSERT_TRUE(cwd);
  auto rel = plan_dockerfile("d/Dockerfile", std::string("ctx"), "FROM a\n", std::nullopt);
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->context_dir, *cwd + "ctx");
  // The name follows the Dockerfile's own directory, not the context directory, which is "ctx"
  // here.
  EXPECT_EQ(rel->image_name, "d");
  auto own = plan_dockerfile("/src/app/Dockerfile", std::nullopt, "FROM a\n", std::nullopt);
  EXPECT_EQ(own->context_dir, "/src/app");
}

TEST(PlanDockerfile, WarningTexts) {
  EXPECT_EQ(no_effect_warning({2, "EXPOSE"}),
            "Dockerfile instruction 'EXPOSE' is applied during the image build but has no effect "
            "when running sandboxes from this image.");
  std::string w = unresolved_reference_warning({"$B", 3, UnresolvedReason::BuildArgExpansion});
  // The first 108 characters are exactly the sentence below with its trailing space; the advice
  // after it is not pinned.
  EXPECT_EQ(w.substr(0, 108),
            "line 3: image reference '$B' contains a build-arg expansion that the SDK does not "
            "resolve at planning time. ");
}

// Quoting follows the POSIX shell. Inside double quotes a backslash escapes only a quote, dollar
// sign, backslash or backtick, so \x keeps its backslash. Empty quotes make an empty word, a #
// opens a comment only at the start of a word, and a carriage return does not separate words.
TEST(ShellWords, Splits) {
  using W = std::vector<std::string>;
  const std::pair<const char*, W> cases[] = {
      {"cv-rootfs-build --flag", {"cv-rootfs-build", "--flag"}},
      {"  a\tb\nc  ", {"a", "b", "c"}},
      {"'a b' \"c d\"", {"a b", "c d"}},
      {"\"\\\" \\$ \\\\ \\` \\x\"", {"\" $ \\ ` \\x"}},
      {"a\\ b", {"a b"}},
      {"a \\\n b", {"a", "b"}},
      {"x'y'\"z\"", {"xyz"}},
      {"'' \"\"", {"", ""}},
      {"a #comment b\nc", {"a", "c"}},
      {"a#b", {"a#b"}},
      {"a\rb", {"a\rb"}},
      {"", {}},
  };
  for (const auto& [text, words] : cases) {
    auto got = split_shell_words(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, words) << text;
  }
  // An unclosed quote or a backslash with nothing after it is an error and not a shortened word.
  for (const char* bad : {"'a", "\"a", "a\\", "\"a\\"}) EXPECT_FALSE(split_shell_words(bad)) << bad;
}

// Units step by 1024 and the decimals shrink as the value grows: two below 10, one below 100, then
// none. Both are chosen before rounding, so 10239 bytes, about 9.999 KiB, prints as "10.00 KiB",
// and 1048575 stays "1024 KiB" instead of becoming 1.00 MiB. TiB is the largest unit, so 2^50
// bytes is "1024 TiB".
TEST(BuildTypes, ByteSizesAndErrorTexts) {
  const std::pair<std::uint64_t, const char*> sizes[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},
      {10239, "10.00 KiB"},
      {10240, "10.0 KiB"},
      {102400, "100 KiB"},
      {1048575, "1024 KiB"},
      {1048576, "1.00 MiB"},
      {1ull << 50, "1024 TiB"},
  };
  for (auto [n, text] : sizes) EXPECT_EQ(format_byte_size(n), text) << n;
  // The diagnosis goes on new lines below the message, and the builder context wrapped around it
  // is appended to the last of them, behind "h2". Without a diagnosis it follows the message
  // directly.
  auto inner = ImageBuildError::diagnosed(ImageBuildError::failed("boom"), "h1\nh2");
  EXPECT_EQ(ImageBuildError::builder_context(inner, "S", "B").text(),
            "boom\nh1\nh2 (builder sandbox: S, build: B)");
  EXPECT_EQ(ImageBuildError::builder_context(ImageBuildError::failed("boom"), "S", "B").text(),
            "boom (builder sandbox: S, build: B)");
}

}  // namespace
}  // namespace cov::sdk::images

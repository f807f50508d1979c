// Redaction runs on every prompt and response the hook sees: these time it on a prompt of the
// usual size limit (4,000 characters), plain and with a few secrets in it, and on hostile
// prompts of 1 MiB that repeat the start of one rule's match over and over (the start of a
// private-key block without its end, "Bearer ", "AKIA", ...): each must stay linear in the
// text, well under a second.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "redact/redact.h"

namespace {

constexpr size_t kPromptSize = 4000;

// Prose and code as a coding agent is usually asked about: separators (":" and "=") and quotes
// appear, the secret words do not.
std::string plainPrompt() {
  static constexpr std::string_view kParagraphs[] = {
      "Please refactor the request handler so that it returns early when the body is empty. "
      "The current version nests three levels deep and is hard to follow: see handler.go, "
      "lines 40 to 95.\n",
      "func (s *Server) handle(w http.ResponseWriter, r *http.Request) {\n"
      "\tbody, err := io.ReadAll(r.Body)\n\tif err != nil {\n\t\thttp.Error(w, \"bad request\", "
      "400)\n"
      "\t\treturn\n\t}\n\tcount := len(body)\n}\n",
      "Also add a test for the case where the client sends a chunked body; the fixture should "
      "live in testdata/ and the expected output must match byte for byte. Keep the public API "
      "as it is, and make sure the logs still say which route was hit.\n",
      "{\"route\": \"/api/items\", \"method\": \"POST\", \"status\": 201, \"elapsed_ms\": 12}\n",
  };
  std::string out;
  while (out.size() < kPromptSize) {
    for (std::string_view p : kParagraphs) out += p;
  }
  out.resize(kPromptSize);
  return out;
}

// The same prompt with a few secrets spread through it; they are assembled from pieces.
std::string promptWithSecrets() {
  std::string out = plainPrompt();
  const std::vector<std::string> secrets = {
      "\nexport API_KEY=" + std::string("sk") + "-" + std::string(40, 'x') + "\n",
      "\n{\"password\": \"correct horse battery staple\"}\n",
      "\nAuthorization: Bearer " + std::string(32, 'y') + "\n",
      "\naws " + std::string("AK") + "IA" + std::string(16, 'Z') + "\n",
  };
  size_t at = 0;
  for (const std::string& s : secrets) {
    at += kPromptSize / (secrets.size() + 1);
    out.insert(at, s);
  }
  out.resize(kPromptSize);
  return out;
}

void BM_TextPlainPrompt(benchmark::State& state) {
  const std::string prompt = plainPrompt();
  for (auto _ : state) benchmark::DoNotOptimize(tl::redact::Text(prompt));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * prompt.size()));
}
BENCHMARK(BM_TextPlainPrompt);

void BM_TextPromptWithSecrets(benchmark::State& state) {
  const std::string prompt = promptWithSecrets();
  for (auto _ : state) benchmark::DoNotOptimize(tl::redact::Text(prompt));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * prompt.size()));
}
BENCHMARK(BM_TextPromptWithSecrets);

void BM_TextWithTermsPlainPrompt(benchmark::State& state) {
  const std::string prompt = plainPrompt();
  const std::vector<std::string> terms = {"Project Falcon", "re:INTERNAL-\\d{4}", "客户名称"};
  for (auto _ : state) benchmark::DoNotOptimize(tl::redact::TextWithTerms(prompt, terms));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * prompt.size()));
}
BENCHMARK(BM_TextWithTermsPlainPrompt);

// The start of one rule's match, repeated to 1 MiB.
constexpr std::string_view kHostileShapes[] = {
    "-----BEGIN RSA PRIVATE KEY-----\n",
    "Bearer ",
    "Bearer XYZWVUTS ",
    "AKIA",
    "\"token\":\"",
    "token=",
    "password: ",
    "sk-",
    "sk-ant-",
    "AIza",
    "ghp_",
    "github_pat_",
    "xoxb-",
    "aws_secret_access_key = ",
    "postgres://app:",
};

void BM_TextHostile1MiB(benchmark::State& state) {
  const std::string_view shape = kHostileShapes[static_cast<size_t>(state.range(0))];
  std::string prompt;
  while (prompt.size() < (size_t{1} << 20)) prompt += shape;
  for (auto _ : state) benchmark::DoNotOptimize(tl::redact::Text(prompt));
  std::string label(shape);
  if (label.ends_with('\n')) label.pop_back();
  state.SetLabel(label);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * prompt.size()));
}
BENCHMARK(BM_TextHostile1MiB)
    ->DenseRange(0, static_cast<int>(std::size(kHostileShapes)) - 1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

#pragma once
// The failure of every harness operation: starting an agent, speaking to it,
// discovering its models. Its display text is a whole sentence shown to the
// person, and the engine sorts model-catalogue failures by it.

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

namespace tavik::harness {

// The class of a failed model discovery. Callers compare classes by their
// position, so the order of the values is part of the contract.
enum class CatalogFailureKind : std::uint8_t { Timeout, Failed, MissingExecutable, AuthRequired };

// "timeout", "failed", "missing_executable", "auth_required".
std::string_view display(CatalogFailureKind kind);

struct CatalogFailure {
  std::string message;  // the failure as shown to the person
  CatalogFailureKind kind = CatalogFailureKind::Failed;

  friend bool operator==(const CatalogFailure&, const CatalogFailure&) = default;
};

struct HarnessError {
  enum class Kind : std::uint8_t { BinaryNotFound, Protocol, AdapterInstall, ModelDiscovery, Io, Other };

  Kind kind = Kind::Other;
  std::string text;          // every kind but ModelDiscovery and Io
  CatalogFailure catalog;    // ModelDiscovery
  std::error_code io;        // Io: the operating-system error

  static HarnessError binary_not_found(std::string what) { return {Kind::BinaryNotFound, std::move(what), {}, {}}; }
  static HarnessError protocol(std::string text) { return {Kind::Protocol, std::move(text), {}, {}}; }
  static HarnessError adapter_install(std::string text) { return {Kind::AdapterInstall, std::move(text), {}, {}}; }
  static HarnessError model_discovery(CatalogFailure f) { return {Kind::ModelDiscovery, {}, std::move(f), {}}; }
  static HarnessError io_error(std::error_code code) { return {Kind::Io, {}, {}, code}; }
  static HarnessError io_errno(int code) { return io_error(std::error_code(code, std::system_category())); }
  static HarnessError other(std::string text) { return {Kind::Other, std::move(text), {}, {}}; }

  // "harness binary not found: codex", "harness protocol error: …",
  // "adapter install failed: …", "model discovery timeout: …",
  // "io: No such file or directory", or the text alone for Other.
  std::string display() const;
  // The developer's form for logs: `Protocol("text")`,
  // `ModelDiscovery(CatalogFailure { message: "…", kind: Timeout })`.
  std::string debug() const;
  // The wrapped operating-system error (Io only).
  const std::error_code* source() const { return kind == Kind::Io ? &io : nullptr; }

  friend bool operator==(const HarnessError&, const HarnessError&) = default;
};

template <class T>
using HarnessResult = std::expected<T, HarnessError>;

// The class of a failure: by its case where that decides, else by the words
// of its display text (not found, 401/403 and sign-in words, time-outs).
CatalogFailureKind classify(const HarnessError& error);

// A model-discovery failure keeps its own record; any other failure becomes
// its display text with the class `classify` gives.
CatalogFailure to_catalog_failure(HarnessError error);

}  // namespace tavik::harness

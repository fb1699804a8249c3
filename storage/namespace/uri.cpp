// Opening a store from a URI. Parsing is done by the URL layer and the settings a scheme knows
// are read from its query; the namespace name is checked before any store is opened, because it
// becomes part of every key. Failures are values that keep the URI text, so that the binding can
// say which URI failed and raise the right exception for a backend failure versus a bad URI.
#include "storage/namespace/uri.h"

#include <fmt/format.h>

#include "platform/objstore/local/local_store.h"
#include "platform/objstore/memory_store.h"
#include "platform/text/utf8.h"
#include "platform/url/url.h"

namespace velkor::storage {

using platform::objstore::ObjectStoreError;

// The factories fill just the fields that to_string reads for their kind and leave the rest at
// their defaults, so building an error through them keeps kind and fields in step.
UriError UriError::unsupported_scheme(std::string uri) {
  return {.kind = Kind::UnsupportedScheme, .uri = std::move(uri)};
}

UriError UriError::invalid(std::string uri, std::string reason) {
  return {.kind = Kind::Invalid, .uri = std::move(uri), .reason = std::move(reason)};
}

UriError UriError::missing_parameter(std::string uri, std::string parameter) {
  return {.kind = Kind::MissingParameter, .uri = std::move(uri), .parameter = std::move(parameter)};
}

UriError UriError::bad_namespace(std::string uri, std::string ns, std::string reason) {
  return {.kind = Kind::BadNamespace, .uri = std::move(uri), .reason = std::move(reason), .namespace_ = std::move(ns)};
}

UriError UriError::backend(std::string uri, ObjectStoreError source) {
  return {.kind = Kind::Backend, .uri = std::move(uri), .source = std::move(source)};
}

// Produces the full user-facing text from the kind. The bad-namespace text names the namespace and
// not the URI; the other kinds quote the URI as given.
std::string UriError::to_string() const {
  switch (kind) {
    case Kind::UnsupportedScheme:
      return fmt::format(
          "unsupported URI scheme '{}'. Supported: `memory://<ns>`, `file:///abs?ns=<ns>`, "
          "`s3://<bucket>[/<prefix>]?ns=<ns>`, `gs://<bucket>?ns=<ns>`, `az://<account>/<container>?ns=<ns>`",
          uri);
    case Kind::Invalid:
      return fmt::format("invalid URI '{}': {}", uri, reason);
    case Kind::MissingParameter:
      return fmt::format("URI '{}' is missing required parameter: {}", uri, parameter);
    case Kind::BadNamespace:
      return fmt::format("bad namespace '{}': {}", namespace_, reason);
    case Kind::Backend:
      // source is optional, so an error of this kind built without one still formats, with nothing
      // after the colon.
      return fmt::format("failed to open backend for '{}': {}", uri, source ? source->to_string() : std::string());
  }
  // Reached only if kind holds a value outside the enumerators; the switch has no default, which
  // lets compilers warn when a new kind is not handled.
  return {};
}

namespace {

constexpr size_t kMaxNamespaceBytes = 63;

// Compares ASCII ranges directly, so the result does not depend on the locale, and the bytes of
// multi-byte UTF-8 characters never match.
bool lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The UTF-8 character that starts at `s[i]` (its maximal invalid subpart when it is not valid).
std::string_view char_at(std::string_view s, size_t i) {
  // For "acm" followed by the two-byte é, i = 3 yields both bytes, so the message shows a whole
  // character and not half of one.
  return s.substr(i, platform::text::decode_utf8(s.substr(i)).length);
}

// The query of a cloud or file URI, as the settings the schemes know. Keys are compared
// exactly; for a repeated key (ns and namespace count as one) the last occurrence wins.
struct Query {
  // Empty optional means the key was absent; an empty string means it was given without a value.
  // checked_namespace reports the two differently.
  std::optional<std::string> ns;
  std::optional<std::string> region;
  std::optional<std::string> endpoint;
  std::optional<std::string> service_account;
  bool allow_http = false;
  bool use_emulator = false;
};

// Exact, case-sensitive match: "TRUE", "on" and the empty string all count as false.
bool truthy(std::string_view v) { return v == "1" || v == "yes" || v == "true"; }

// Reads every known key whatever the scheme; open_cloud later picks those its provider uses.
// Unknown keys are ignored without an error.
Query parse_query(std::string_view text) {
  Query q;
  for (auto& [key, value] : platform::url::parse_form_urlencoded(text)) {
    // Plain assignment is what makes the last occurrence win, also across the two spellings:
    // ns=a&namespace=b leaves b.
    if (key == "ns" || key == "namespace") q.ns = std::move(value);
    else if (key == "region") q.region = std::move(value);
    else if (key == "endpoint") q.endpoint = std::move(value);
    else if (key == "service_account") q.service_account = std::move(value);
    else if (key == "allow_http") q.allow_http = truthy(value);
    else if (key == "use_emulator") q.use_emulator = truthy(value);
  }
  return q;
}

// Turns the ns setting of a query into a valid name, or into the error that fits: absent gives
// MissingParameter, present but malformed (the empty string included) gives BadNamespace.
std::expected<std::string, UriError> checked_namespace(std::string_view uri, const std::optional<std::string>& ns) {
  if (!ns) return std::unexpected(UriError::missing_parameter(std::string(uri), "ns"));
  auto valid = validate_namespace(*ns);
  // Quotes the decoded value, so ns=ac+me is reported as 'ac me'.
  if (!valid) return std::unexpected(UriError::bad_namespace(std::string(uri), *ns, valid.error().to_string()));
  return std::move(*valid);
}

// Returns a view into the same characters, so the text behind s must outlive the result. Inner
// slashes stay: "a//b/" becomes "a//b", and a text of slashes only becomes empty.
std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::expected<OpenedStore, UriError> open_memory(std::string_view uri, std::string_view rest) {
  // Tested ahead of validate_namespace, which would otherwise answer with the less helpful length
  // message.
  if (rest.empty()) {
    return std::unexpected(UriError::invalid(std::string(uri), "memory:// requires a namespace (e.g. memory://acme)"));
  }
  auto ns = validate_namespace(rest);
  if (!ns) return std::unexpected(UriError::bad_namespace(std::string(uri), std::string(rest), ns.error().to_string()));
  return OpenedStore{std::make_shared<platform::objstore::InMemoryObjectStore>(), NamespacePaths{"", std::move(*ns)}};
}

std::expected<OpenedStore, UriError> open_file(std::string_view uri, std::string_view rest) {
  if (rest.empty()) {
    return std::unexpected(UriError::invalid(
        std::string(uri),
        "file:// requires a directory path (e.g. file:///var/lib/velkor?ns=acme or file://./data?ns=acme)"));
  }
  size_t question = rest.find('?');
  // Without a '?' question is npos, and substr then takes the whole rest as the directory.
  std::string_view dir = rest.substr(0, question);
  if (dir.empty()) return std::unexpected(UriError::invalid(std::string(uri), "file:// path is empty"));
  // Must come before the query is cut out: npos + 1 wraps to 0, and the path itself would be
  // parsed as a query.
  if (question == std::string_view::npos) return std::unexpected(UriError::missing_parameter(std::string(uri), "ns"));
  auto ns = checked_namespace(uri, parse_query(rest.substr(question + 1)).ns);
  if (!ns) return std::unexpected(std::move(ns.error()));
  // The first step that touches the disk, so the namespace has to be settled above it.
  auto store = platform::objstore::LocalFileObjectStore::open(std::string(dir));
  if (!store) return std::unexpected(UriError::backend(std::string(uri), std::move(store.error())));
  return OpenedStore{std::move(*store), NamespacePaths{"", std::move(*ns)}};
}

// Shared by the three cloud schemes. Takes the host as bucket (or as account for Azure), splits
// the path, checks the namespace, copies the provider's settings and only then calls the opener.
std::expected<OpenedStore, UriError> open_cloud(std::string_view uri, std::string_view scheme,
                                                CloudStoreSpec::Provider provider, const CloudStoreOpener& opener) {
  auto url = platform::url::parse_url(uri);
  if (!url) return std::unexpected(UriError::invalid(std::string(uri), url.error()));
  bool azure = provider == CloudStoreSpec::Provider::Azure;
  if (url->host.empty()) {
    return std::unexpected(UriError::invalid(
        std::string(uri), fmt::format("{}:// requires {}", scheme, azure ? "a storage account" : "a bucket name")));
  }
  // A view into url, as is prefix_text below, so url must stay alive and unchanged until the
  // prefix is copied in the last line.
  std::string_view path = url->path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);

  CloudStoreSpec spec;
  spec.provider = provider;
  std::string_view prefix_text = path;
  if (azure) {
    // With the path cont/x/y/ the container is "cont" and the prefix text "x/y/"; with just cont
    // there is no slash and the prefix text is empty.
    size_t slash = path.find('/');
    std::string_view container = path.substr(0, slash);
    if (container.empty()) {
      return std::unexpected(
          UriError::invalid(std::string(uri), "az:// requires a container: `az://<account>/<container>?ns=<ns>`"));
    }
    spec.account = url->host;
    spec.bucket = std::string(container);
    prefix_text = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
  } else {
    spec.bucket = url->host;
  }
  if (prefix_text.empty()) prefix_text = "tenants";

  Query q = parse_query(url->query.value_or(""));
  auto ns = checked_namespace(uri, q.ns);
  if (!ns) return std::unexpected(std::move(ns.error()));

  switch (provider) {
    case CloudStoreSpec::Provider::S3:
      spec.region = q.region;
      spec.endpoint = q.endpoint;
      spec.allow_http = q.allow_http;
      break;
    case CloudStoreSpec::Provider::Gcs:
      spec.service_account = q.service_account;
      break;
    case CloudStoreSpec::Provider::Azure:
      spec.endpoint = q.endpoint;
      spec.allow_http = q.allow_http;
      spec.use_emulator = q.use_emulator;
      break;
  }
  // Called once the URI has passed every check, so a refused URI never builds a client.
  auto store = opener(spec);
  if (!store) return std::unexpected(UriError::backend(std::string(uri), std::move(store.error())));
  return OpenedStore{std::move(*store), NamespacePaths{std::string(trim_slashes(prefix_text)), std::move(*ns)}};
}

}  // namespace

// Checks length, then first character, then the rest, so a name with several faults reports the
// first in that order: "Acme" is refused for its start, not for an invalid character.
std::expected<std::string, core::CoreError> validate_namespace(std::string_view ns) {
  // The limit counts bytes, not characters. The empty case must be caught here because front()
  // below is undefined on an empty view.
  if (ns.empty() || ns.size() > kMaxNamespaceBytes) {
    return std::unexpected(core::CoreError::invalid_id(fmt::format("namespace '{}' has invalid length (1..=63)", ns)));
  }
  if (!lower_alnum(ns.front())) {
    return std::unexpected(core::CoreError::invalid_id(fmt::format("namespace '{}' must start with [a-z0-9]", ns)));
  }
  for (size_t i = 0; i < ns.size(); ++i) {
    if (!lower_alnum(ns[i]) && ns[i] != '-') {
      return std::unexpected(core::CoreError::invalid_id(
          fmt::format("namespace '{}' contains invalid char '{}' (allowed: [a-z0-9-])", ns, char_at(ns, i))));
    }
  }
  return std::string(ns);
}

std::expected<OpenedStore, UriError> open_store_uri(std::string_view uri) { return open_store_uri(uri, open_cloud_store); }

std::expected<OpenedStore, UriError> open_store_uri(std::string_view uri, const CloudStoreOpener& open_cloud_backend) {
  if (uri.starts_with("memory://")) return open_memory(uri, uri.substr(9));
  if (uri.starts_with("file://")) return open_file(uri, uri.substr(7));
  if (uri.starts_with("s3://")) return open_cloud(uri, "s3", CloudStoreSpec::Provider::S3, open_cloud_backend);
  if (uri.starts_with("gs://")) return open_cloud(uri, "gs", CloudStoreSpec::Provider::Gcs, open_cloud_backend);
  if (uri.starts_with("az://")) return open_cloud(uri, "az", CloudStoreSpec::Provider::Azure, open_cloud_backend);
  return std::unexpected(UriError::unsupported_scheme(std::string(uri)));
}

}  // namespace velkor::storage

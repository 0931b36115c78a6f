// Offsite copies: the S3-compatible targets (the secret key is write-only),
// their test, what a target holds, and fetching a copy back.

#include "core/strings.h"
#include "core/timefmt.h"
#include "web/api.h"
#include "web/api_handlers.h"

namespace pelora::web::endpoints {

namespace {

// Limits how long a request can wait for the remote storage while its steps are tried.
constexpr auto kTestTimeout = std::chrono::seconds(60);
constexpr auto kListTimeout = std::chrono::seconds(60);
// The most objects asked for in one listing; the answer's "truncated" field passes on whether the
// list was cut short.
constexpr int kListLimit = 2000;

// The secret key travels inwards only: fromInput leaves it out of the target, and targetView says
// no more than whether one is stored.
struct TargetInput {
  std::string name, endpoint, region, bucket, prefix, accessKey, secretKey, addressing, lockMode;
  int partSizeMiB = 0;
  int lockDays = 0;
};

void DecodeFields(core::ObjectReader& r, TargetInput& in) {
  r.Field("name", in.name)
      .Field("endpoint", in.endpoint)
      .Field("region", in.region)
      .Field("bucket", in.bucket)
      .Field("prefix", in.prefix)
      .Field("accessKey", in.accessKey)
      .Field("secretKey", in.secretKey)
      .Field("addressing", in.addressing)
      .Field("partSizeMiB", in.partSizeMiB)
      .Field("lockDays", in.lockDays)
      .Field("lockMode", in.lockMode);
}

// Copies everything but the secret, which callers must hand to SaveOffsiteTarget separately.
// Nothing is trimmed or checked here, so a refusal of a value comes from that call.
store::OffsiteTarget fromInput(const TargetInput& in, std::int64_t id) {
  store::OffsiteTarget t;
  t.ID = id;
  t.Name = in.name;
  t.Endpoint = in.endpoint;
  t.Region = in.region;
  t.Bucket = in.bucket;
  t.Prefix = in.prefix;
  t.AccessKey = in.accessKey;
  t.Addressing = in.addressing;
  t.PartSizeMiB = in.partSizeMiB;
  t.LockDays = in.lockDays;
  t.LockMode = in.lockMode;
  return t;
}

core::OrderedJson targetView(const store::OffsiteTarget& t) {
  core::OrderedJson j = core::OrderedJson::object();
  j["id"] = t.ID;
  j["name"] = t.Name;
  j["endpoint"] = t.Endpoint;
  j["region"] = t.Region;
  j["bucket"] = t.Bucket;
  j["prefix"] = t.Prefix;
  j["accessKey"] = t.AccessKey;
  j["addressing"] = t.Addressing;
  j["partSizeMiB"] = t.PartSizeMiB;
  j["lockDays"] = t.LockDays;
  j["lockMode"] = t.LockMode;
  // Tells the form that a secret is stored without sending it in any form, encrypted or plain.
  j["hasSecret"] = !t.SecretKeyEnc.empty();
  j["createdAt"] = core::FormatRFC3339(t.CreatedAt);
  j["updatedAt"] = core::FormatRFC3339(t.UpdatedAt);
  return j;
}

struct FetchInput {
  std::int64_t targetId = 0;
  std::string key;
};
void DecodeFields(core::ObjectReader& r, FetchInput& in) { r.Field("targetId", in.targetId).Field("key", in.key); }

// Replaces the store's own not-found error, so that update, delete, test and listing all answer a
// missing target with the same message.
core::Error targetNotFound() { return core::NotFound("异地存储不存在"); }

}  // namespace

void listOffsiteTargets(const Api& api, Request&, Response& res) {
  auto targets = api.eng.OffsiteTargets();
  if (!targets) return writeError(res, targets.error());
  core::OrderedJson out = core::OrderedJson::array();
  for (const auto& t : *targets) out.push_back(targetView(t));
  writeJSON(res, 200, out);
}

void createOffsiteTarget(const Api& api, Request& req, Response& res) {
  TargetInput in;
  if (auto ok = readJSON(req, in); !ok) return writeError(res, ok.error());
  // Id 0 marks a target that does not exist yet; the id it was given comes back from the call.
  auto id = api.eng.SaveOffsiteTarget(fromInput(in, 0), in.secretKey);
  if (!id) return writeError(res, id.error());
  writeJSON(res, 201, core::OrderedJson{{"id", *id}});
}

void updateOffsiteTarget(const Api& api, Request& req, Response& res) {
  auto id = pathID(req);
  if (!id) return writeError(res, id.error());
  TargetInput in;
  if (auto ok = readJSON(req, in); !ok) return writeError(res, ok.error());
  auto saved = api.eng.SaveOffsiteTarget(fromInput(in, *id), in.secretKey);
  // Only the store's not-found error is swapped for the shared message. Any other failure, such as
  // a refused field, keeps its own text.
  if (!saved) return writeError(res, saved.error().Is(store::ErrNotFound) ? targetNotFound() : saved.error());
  writeOK(res);
}

void deleteOffsiteTarget(const Api& api, Request& req, Response& res) {
  auto id = pathID(req);
  if (!id) return writeError(res, id.error());
  if (auto ok = api.eng.DeleteOffsiteTarget(*id); !ok) {
    return writeError(res, ok.error().Is(store::ErrNotFound) ? targetNotFound() : ok.error());
  }
  writeOK(res);
}

void testOffsiteTarget(const Api& api, Request& req, Response& res) {
  auto id = pathID(req);
  if (!id) return writeError(res, id.error());
  // The time limit covers the whole test, not each step.
  auto steps = api.eng.TestOffsiteTarget(ctxTimeout(req, kTestTimeout), *id);
  if (!steps) return writeError(res, steps.error().Is(store::ErrNotFound) ? targetNotFound() : steps.error());
  bool ok = true;
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& s : *steps) {
    // One failed step makes the overall result false, yet the loop goes on so that every step is
    // listed: true, false, true gives false with three entries.
    ok = ok && s.ok;
    list.push_back(core::OrderedJson{{"name", s.name}, {"ok", s.ok}, {"message", s.message}});
  }
  // A failed step still answers 200, with the failure told in the body. The error path above is
  // for a test that could not be carried out at all.
  writeJSON(res, 200, core::OrderedJson{{"ok", ok}, {"steps", std::move(list)}});
}

void listOffsiteObjects(const Api& api, Request& req, Response& res) {
  std::int64_t targetID = 0;
  // A missing or unreadable id becomes 0, so the check below refuses it together with negative
  // ids: "abc" ends up as 0 and asks the user to choose a target.
  if (auto q = req.Query("targetId")) targetID = core::ParseInt(*q).value_or(0);
  if (targetID <= 0) return writeError(res, core::Invalid("请选择异地存储"));
  // Without a prefix the listing is asked for with an empty one.
  const std::string prefix(req.Query("prefix").value_or(""));
  auto listing = api.eng.ListOffsiteObjects(ctxTimeout(req, kListTimeout), targetID, prefix, kListLimit);
  if (!listing) return writeError(res, listing.error().Is(store::ErrNotFound) ? targetNotFound() : listing.error());
  core::OrderedJson objects = core::OrderedJson::array();
  for (const auto& o : listing->objects) {
    core::OrderedJson j = core::OrderedJson::object();
    j["key"] = o.info.key;
    j["size"] = o.info.size;
    j["lastModified"] = core::FormatRFC3339(o.info.lastModified);
    j["local"] = o.local;
    j["path"] = o.path;
    objects.push_back(std::move(j));
  }
  // Passing "truncated" on matters: without it the client would take a list cut at the limit for
  // the complete contents.
  writeJSON(res, 200, core::OrderedJson{{"objects", std::move(objects)}, {"truncated", listing->truncated}});
}

// Target id and key go to the engine as they were sent, and its error is returned unchanged. On
// success the answer is 202, as the fetch goes on as a run of its own that is followed by its id.
void fetchOffsite(const Api& api, Request& req, Response& res) {
  FetchInput in;
  if (auto ok = readJSON(req, in); !ok) return writeError(res, ok.error());
  auto runID = api.eng.StartFetch(in.targetId, in.key);
  if (!runID) return writeError(res, runID.error());
  writeJSON(res, 202, core::OrderedJson{{"runId", *runID}});
}

}  // namespace pelora::web::endpoints

// Checking and saving the settings form. Every refusal is of the kind
// core::ErrInvalid and comes before anything is created or stored; a failure
// to store is not (the form was fine).

#include "engine/settings.h"

#include <fmt/format.h>

#include "backup/commands.h"
#include "backup/sources.h"
#include "core/fsutil.h"
#include "core/strings.h"
#include "engine/engine.h"
#include "engine/notify.h"
#include "offsite/offsite.h"

namespace pelora::engine {

void DecodeFields(core::ObjectReader& r, SettingsInput& in) {
  r.Field("destRoot", in.DestRoot)
      .Field("maxParallel", in.MaxParallel)
      .Field("verify", in.Verify)
      .Field("retainDays", in.RetainDays)
      .Field("historyDays", in.HistoryDays)
      .Field("webhookUrl", in.WebhookURL)
      .Field("defaultExcludes", in.DefaultExcludes)
      .Field("siteRoot", in.SiteRoot)
      .Field("offsitePrefix", in.OffsitePrefix);
}

namespace {

core::Status refuse(core::Error err) { return core::Fail(core::WithKind(std::move(err), core::ErrInvalid)); }

bool outside(int v, int lo, int hi) { return v < lo || v > hi; }

}  // namespace

core::Status Engine::SaveSettings(const SettingsInput& in) {
  auto webhook = ValidateWebhook(in.WebhookURL);
  if (!webhook) return refuse(webhook.error());
  auto excludes = backup::NormalizeExcludes(in.DefaultExcludes);
  if (!excludes) return refuse(excludes.error());
  if (outside(in.MaxParallel, kMinParallel, kMaxParallel)) {
    return refuse(core::Errorf("同时传输数量必须在 {}-{} 之间", kMinParallel, kMaxParallel));
  }
  if (outside(in.RetainDays, 0, kMaxKeepDays))
    return refuse(core::Errorf("默认保留天数必须在 0-{} 之间", kMaxKeepDays));
  if (outside(in.HistoryDays, 0, kMaxKeepDays))
    return refuse(core::Errorf("历史保留天数必须在 0-{} 之间", kMaxKeepDays));
  const std::string destRoot(core::TrimSpace(in.DestRoot));
  std::string siteRoot(core::TrimSpace(in.SiteRoot));
  while (!siteRoot.empty() && siteRoot.back() == '/') siteRoot.pop_back();
  if (!siteRoot.empty() && !core::IsAbsDir(siteRoot)) return refuse(core::Error("网站根目录必须是绝对路径"));
  if (destRoot.empty()) return refuse(core::Error("请填写备份存放目录"));
  if (!core::IsAbsDir(destRoot)) return refuse(core::Error("备份存放目录必须是绝对路径"));
  if (auto ok = CheckDestRoot(destRoot); !ok) return refuse(ok.error());
  const std::string offsitePrefix(core::TrimSpace(in.OffsitePrefix));
  if (!offsitePrefix.empty()) {
    if (auto ok = offsite::CheckInstancePrefix(offsitePrefix); !ok) return refuse(ok.error());
  }
  // Made now, so a folder that cannot be made is refused with the form.
  if (auto ok = core::MkdirAll(destRoot, 0750); !ok) return refuse(ok.error().Wrap("无法创建备份目录"));

  store::Settings s;
  s.DestRoot = destRoot;
  s.MaxParallel = in.MaxParallel;
  s.Verify = in.Verify;
  s.WebhookURL = std::move(*webhook);
  s.RetainDays = in.RetainDays;
  s.HistoryDays = in.HistoryDays;
  s.DefaultExcludes = std::move(*excludes);
  s.SiteRoot = siteRoot.empty() ? std::string(backup::kDefaultSiteRoot) : siteRoot;
  // The host name is the default, kept as it is: a host renamed later
  // would otherwise start a second folder in every bucket.
  s.OffsitePrefix = offsitePrefix.empty() ? offsite::DefaultInstancePrefix() : offsitePrefix;
  return SaveSettings(std::move(s));
}

}  // namespace pelora::engine

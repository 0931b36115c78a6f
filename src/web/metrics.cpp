// The Prometheus text exposition of the service's state.

#include "web/metrics.h"

#include <fmt/format.h>

#include <cmath>

#include "core/strings.h"

namespace pelora::web {

namespace {

// Turns a snapshot into text by appending to a single string. RenderMetrics writes each metric as
// one block, the HELP and TYPE lines from family followed by the lines from sample, because the
// format wants a metric's lines kept together; that is why the jobs are walked again for each
// metric. Label values pass through escapeLabel, so a quote, a backslash, a line feed or malformed
// UTF-8 in a job's name cannot break the line it stands in.
std::string escapeLabel(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    const auto [rune, n] = core::DecodeRune(value, i);
    if (rune < 0) {
      core::AppendRune(out, 0xFFFD);
    } else if (rune == '\\') {
      out += "\\\\";
    } else if (rune == '"') {
      out += "\\\"";
    } else if (rune == '\n') {
      out += "\\n";
    } else {
      out.append(value.substr(i, n));
    }
    // Malformed input advances by n too, so the loop relies on DecodeRune reporting at least one
    // byte for it.
    i += n;
  }
  return out;
}

using Labels = std::vector<std::pair<std::string_view, std::string>>;

// The values 7 and a"b give {job_id="7",job="a\"b"}. An empty list gives no braces at all. Label
// names are written as they are, so they must already be valid.
std::string labelText(const Labels& labels) {
  if (labels.empty()) return "";
  std::string out = "{";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ',';
    out += fmt::format("{}=\"{}\"", labels[i].first, escapeLabel(labels[i].second));
  }
  return out + "}";
}

// The help text is not escaped: it must hold no line feed or backslash.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

void sample(std::string& out, std::string_view name, const Labels& labels, std::int64_t value) {
  out += fmt::format("{}{} {}\n", name, labelText(labels), value);
}

// The format's own words for the values that are not numbers (Go's
// ParseFloat reads them); fmt would write "nan" and "inf".
void sample(std::string& out, std::string_view name, const Labels& labels, double value) {
  std::string text = std::isnan(value)   ? "NaN"
                     : std::isinf(value) ? (value > 0 ? "+Inf" : "-Inf")
                                         : fmt::format("{}", value);
  out += fmt::format("{}{} {}\n", name, labelText(labels), text);
}

// The keys are views and must outlive the returned list, which string literals do. The job_id
// label keeps jobs apart that share a name and server.
Labels jobLabels(const MetricsJob& job) {
  return {{"job_id", std::to_string(job.ID)}, {"job", job.Name}, {"server", job.Server}};
}

}  // namespace

std::string RenderMetrics(const MetricsSnapshot& s) {
  std::string out;
  family(out, "pelora_build_info", "gauge", "Build of the running service; always 1.");
  // The value is spelled as std::int64_t because a plain int would be ambiguous between the two
  // sample overloads.
  sample(out, "pelora_build_info", {{"version", s.Version}}, std::int64_t{1});

  family(out, "pelora_job_last_success_timestamp_seconds", "gauge",
         "Unix time of the job's last successful run; absent when it never succeeded.");
  for (const MetricsJob& job : s.Jobs) {
    // Zero would read as a success in 1970, so the sample is left out instead.
    if (job.LastSuccessAt > 0)
      sample(out, "pelora_job_last_success_timestamp_seconds", jobLabels(job), job.LastSuccessAt);
  }
  family(out, "pelora_job_last_run_duration_seconds", "gauge", "How long the job's last run took.");
  for (const MetricsJob& job : s.Jobs) {
    // Tests whether a value is set, not its size: a run that took 0 seconds still gets its sample.
    if (job.LastRunDurationSeconds) {
      sample(out, "pelora_job_last_run_duration_seconds", jobLabels(job), *job.LastRunDurationSeconds);
    }
  }
  family(out, "pelora_job_last_run_bytes", "gauge", "Bytes written by the job's last run.");
  for (const MetricsJob& job : s.Jobs) {
    if (job.LastRunBytes) sample(out, "pelora_job_last_run_bytes", jobLabels(job), *job.LastRunBytes);
  }
  family(out, "pelora_job_overdue", "gauge",
         "1 when the job has gone without a success for longer than its schedule allows.");
  for (const MetricsJob& job : s.Jobs)
    sample(out, "pelora_job_overdue", jobLabels(job), std::int64_t{job.Overdue ? 1 : 0});

  family(out, "pelora_runs_total", "counter", "Runs recorded in the history, by final status.");
  for (const auto& [status, count] : s.RunsByStatus) sample(out, "pelora_runs_total", {{"status", status}}, count);

  family(out, "pelora_object_last_archive_bytes", "gauge", "Size of the newest archive of each backed-up object.");
  for (const MetricsObject& o : s.Objects) {
    sample(
        out, "pelora_object_last_archive_bytes",
        {{"job_id", std::to_string(o.JobID)}, {"job", o.Job}, {"server", o.Server}, {"kind", o.Kind}, {"name", o.Name}},
        o.LastArchiveBytes);
  }

  family(out, "pelora_backup_folder_free_bytes", "gauge", "Free space in the backup folder's file system.");
  sample(out, "pelora_backup_folder_free_bytes", {}, s.BackupFolderFreeBytes);

  // Here the HELP and TYPE lines are left out too when there is no value, whereas the metrics
  // above announce themselves even without samples. A count of 0 is still written.
  if (s.OffsitePending) {
    family(out, "pelora_offsite_pending", "gauge", "Archives waiting for their off-site copy.");
    sample(out, "pelora_offsite_pending", {}, *s.OffsitePending);
  }
  return out;
}

}  // namespace pelora::web

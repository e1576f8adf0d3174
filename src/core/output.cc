/*
 * Carries reports and questions from working code to the job of the calling thread, and writes
 * their log lines. Reports gather in emit_event, which masks hidden texts before both the job and
 * the log see them; live and progress events go straight to the job. Questions gather in
 * question(), and the asking functions around it turn the raw answer into a checked value, some of
 * them asking again with an error text. The current job, the hidden texts and the wait hooks are
 * thread-local, so a helper thread starts with none of them.
 */
#include "core/output.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>

#include "core/clock.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/regex.h"
#include "core/text.h"

namespace ondrix {

namespace {
// Borrowed, not owned: the channel must outlive the scope that set it.
thread_local JobChannel* t_current_job = nullptr;
thread_local std::vector<std::string> t_hidden;  // longest first
thread_local std::vector<WaitHook*> t_wait_hooks;
// Shared by all threads, hence atomic: it gives each progress bar in the process its own id.
std::atomic<long long> g_progress_seq{0};

Json event(const char* t, const std::string& text) {
  Json ev = Json::object();
  ev["t"] = t;
  ev["text"] = text;
  return ev;
}

// Leaves out members whose value is absent (null), as the page expects.
Json compact(Json q) {
  Json outq = Json::object();
  for (auto it = q.begin(); it != q.end(); ++it) {
    if (!it.value().is_null()) outq[it.key()] = it.value();
  }
  return outq;
}

// Every text inside `j` passed through hide_secrets.
void hide_in(Json& j) {
  if (j.is_string()) {
    j = hide_secrets(j.get<std::string>());
  } else if (j.is_structured()) {
    for (auto& v : j) hide_in(v);
  }
}

// The way to the job for every kind of question. It masks the display texts before the title is
// logged, and drops null members, so a first round without an error sends no "error" at all. The
// pair it returns is (cancelled, value); what a cancel means is left to each caller.
std::pair<bool, Json> question(Json q) {
  JobChannel* job = current_job();
  if (!job) throw DeployError("内部错误：没有可交互的任务");
  // What the question shows; its default and choices are values the answer
  // returns, so they stay as they are.
  for (const char* k : {"title", "label", "detail", "error"}) {
    if (q.contains(k)) hide_in(q[k]);
  }
  LOG().write("  [询问] " + json_text(q.value("title", Json(""))));
  return job->ask(compact(std::move(q)));
}
}  // namespace

JobChannel* current_job() { return t_current_job; }

CurrentJobScope::CurrentJobScope(JobChannel* job)
    : previous_(t_current_job), previous_hidden_(std::move(t_hidden)) {
  t_current_job = job;
  // A moved-from vector has no promised content, so it is emptied explicitly.
  t_hidden.clear();
}
// Restores what the constructor saved, so scopes on one thread must end in the reverse order of
// their start.
CurrentJobScope::~CurrentJobScope() {
  t_current_job = previous_;
  t_hidden = std::move(previous_hidden_);
}

void hide_secret(const std::string& text) {
  // An empty text would match at every position and keep hide_secrets replacing forever.
  if (text.empty() || std::find(t_hidden.begin(), t_hidden.end(), text) != t_hidden.end()) return;
  // Longer texts first, so that a hidden text inside another cannot leave
  // the rest of the longer one readable.
  auto at = std::find_if(t_hidden.begin(), t_hidden.end(),
                         [&](const std::string& h) { return h.size() < text.size(); });
  // Goes before the first shorter text: with "abcdef" and "abc" present, "abcd" lands between
  // them. Texts of equal length keep their order of arrival.
  t_hidden.insert(at, text);
}

std::string hide_secrets(std::string text) {
  for (const auto& h : t_hidden) {
    // Moving on by 3 steps over the stars just written, so a hidden text that itself contains "*"
    // cannot match them again and loop without end.
    for (size_t pos = 0; (pos = text.find(h, pos)) != std::string::npos; pos += 3)
      text.replace(pos, h.size(), "***");
  }
  return text;
}

void check_cancel() {
  JobChannel* job = current_job();
  if (job && job->cancel_requested()) throw JobCancelled{};
}

WaitHook::WaitHook(std::function<void()> tick) : tick_(std::move(tick)) {
  // The list holds the bare address, which is why the class cannot be copied and the destructor
  // must run on the same thread.
  t_wait_hooks.push_back(this);
}

WaitHook::~WaitHook() { std::erase(t_wait_hooks, this); }

void run_wait_hooks() {
  // A hook may register or drop hooks itself: walk a copy.
  std::vector<WaitHook*> hooks = t_wait_hooks;
  for (WaitHook* h : hooks) {
    // An earlier hook in this round may have destroyed this one, so the copied pointer is used
    // only while it is still registered.
    if (std::find(t_wait_hooks.begin(), t_wait_hooks.end(), h) == t_wait_hooks.end()) continue;
    try {
      h->tick_();
    } catch (...) {
      // Keeping a connection alive is a courtesy; the next real use of it
      // reports what is wrong.
    }
  }
}

void wait_for_page(size_t ahead) {
  if (JobChannel* job = current_job()) job->wait_for_reader(ahead);
}

void emit_event(const Json& event) {
  Json hidden;
  if (!t_hidden.empty()) {
    hidden = event;
    hide_in(hidden);
  }
  // The event is copied only when there is something to hide; otherwise the caller's object is
  // used directly.
  const Json& ev = t_hidden.empty() ? event : hidden;
  if (JobChannel* job = current_job()) job->emit(ev);
  std::string line = log_line_for(ev);
  // An empty log line means that this event is not logged.
  if (!line.empty()) LOG().write(mask_token(line));
}

void step(const std::string& msg) { emit_event(event("step", msg)); }
void ok(const std::string& msg) { emit_event(event("ok", msg)); }
void warn(const std::string& msg) { emit_event(event("warn", msg)); }
void fail(const std::string& msg) { emit_event(event("fail", msg)); }
void info(const std::string& msg) { out(Json(msg)); }

// Text is trimmed and blank text sends no event, which also holds for info().
void out(const Json& msg) {
  if (msg.is_null()) return;
  std::string text = trim(msg.is_string() ? msg.get<std::string>() : json_text(msg));
  if (text.empty()) return;
  emit_event(event("info", text));
}

std::string strip_ansi(const std::string& s) {
  // Matches ESC, "[", digits, ";" or "?", then one letter, so "\x1b[1;31mred\x1b[0m" becomes
  // "red". Other escape forms stay in the text.
  static const Regex re("\x1b\\[[0-9;?]*[A-Za-z]");
  return re.replace_all(s, "");
}

// Escapes go first: in "done \x1b[0m" the blank becomes trailing, and so removable, only once the
// code behind it is gone.
void logline(const std::string& msg) { emit_event(event("log", rtrim(strip_ansi(msg)))); }

void kv(const std::string& title, const std::vector<std::pair<std::string, std::string>>& items) {
  Json ev = Json::object();
  ev["t"] = "kv";
  ev["title"] = title;
  Json arr = Json::array();
  for (const auto& [k, v] : items) arr.push_back(Json::array({k, v}));
  ev["items"] = std::move(arr);
  emit_event(ev);
}

void live(const std::string& lid, const std::string& text) {
  if (JobChannel* job = current_job()) {
    Json ev = Json::object();
    ev["t"] = "live";
    ev["id"] = lid;
    // This event bypasses emit_event, so the text is masked here. Without a job the call does
    // nothing.
    ev["text"] = hide_secrets(text);
    job->emit(std::move(ev));
  }
}

// Asks until an answer passes; each round builds a new question that shows why the last answer was
// refused. A cancel throws UserAbort.
std::string ask(const std::string& prompt, const AskOptions& opts) {
  Json error;  // none the first time
  while (true) {
    Json q = Json::object();
    q["kind"] = "ask";
    q["title"] = prompt;
    q["label"] = prompt;
    q["detail"] = opts.detail;
    q["default"] = opts.default_value;
    q["placeholder"] = opts.placeholder;
    q["error"] = error;
    auto [cancelled, value] = question(std::move(q));
    if (cancelled) throw UserAbort();
    std::string text = trim(json_text(value));
    // The default steps in before the checks, so it must satisfy the validator too. With a default
    // set, a blank answer gives the default even when allow_empty is on.
    if (text.empty() && !opts.default_value.empty()) text = opts.default_value;
    if (text.empty() && !opts.allow_empty) {
      error = "不能为空";
      continue;
    }
    if (opts.validator) {
      std::string err = opts.validator(text);
      if (!err.empty()) {
        error = err;
        continue;
      }
    }
    LOG().write("  [输入] " + prompt + " = " + text);
    return text;
  }
}

// The answer comes back untrimmed, since blanks can be part of a secret, and is not written to the
// log here. An empty answer asks again.
std::string ask_secret(const std::string& prompt, const Json& detail) {
  while (true) {
    Json q = Json::object();
    q["kind"] = "secret";
    q["title"] = prompt;
    q["label"] = prompt;
    q["detail"] = detail;
    auto [cancelled, value] = question(std::move(q));
    if (cancelled) throw UserAbort();
    std::string text = value.is_string() ? value.get<std::string>() : json_text(value);
    if (!text.empty()) return text;
  }
}

bool confirm(const std::string& prompt, bool default_yes, const Json& detail, bool danger) {
  Json q = Json::object();
  q["kind"] = "confirm";
  q["title"] = prompt;
  q["default"] = default_yes;
  q["danger"] = danger;
  q["detail"] = detail;
  auto [cancelled, value] = question(std::move(q));
  // A cancel counts as no and does not throw, unlike in ask().
  bool yes = !cancelled && truthy(value);
  LOG().write("  [确认] " + prompt + " → " + (yes ? "是" : "否"));
  return yes;
}

// True only when the trimmed answer equals the word exactly, case included; a cancel gives false.
bool confirm_typed(const std::string& prompt, const std::string& word, const Json& detail) {
  Json q = Json::object();
  q["kind"] = "typed";
  q["title"] = prompt;
  q["word"] = word;
  q["detail"] = detail;
  auto [cancelled, value] = question(std::move(q));
  return !cancelled && trim(json_text(value)) == word;
}

std::optional<Json> choose(const std::string& title, const std::vector<ChoiceOption>& options,
                           int default_index, bool allow_back, const Json& detail) {
  int n = static_cast<int>(options.size());
  // From counting by 1 to counting by 0, kept inside the list: with 3 options, 5 gives 2 and 0
  // gives 0. The upper bound comes first, so that an empty list, where it yields -1, still ends at
  // 0.
  int def = default_index - 1;
  if (def > n - 1) def = n - 1;
  if (def < 0) def = 0;
  Json opts = Json::array();
  for (const auto& o : options) {
    Json rec = Json::object();
    rec["label"] = o.label;
    rec["desc"] = o.desc;
    opts.push_back(std::move(rec));
  }
  Json q = Json::object();
  q["kind"] = "choose";
  q["title"] = title;
  q["options"] = std::move(opts);
  q["default"] = def;
  q["detail"] = detail;
  auto [cancelled, value] = question(std::move(q));
  if (cancelled) {
    if (allow_back) return std::nullopt;
    throw UserAbort();
  }
  // The page answers with a position counted from 0, accepted in several JSON forms: 2, 2.0 and
  // "2" all pick the third option, while 1.5 or null leaves -1 and ends in UserAbort.
  long long idx = -1;
  if (value.is_number_integer()) {
    idx = value.get<long long>();
  } else if (value.is_number_float()) {
    double d = value.get<double>();
    idx = (std::isfinite(d) && d == std::floor(d)) ? static_cast<long long>(d) : -1;
  } else if (value.is_string()) {
    idx = parse_int(value.get<std::string>()).value_or(-1);
  } else if (value.is_boolean()) {
    idx = value.get<bool>() ? 1 : 0;
  }
  if (idx < 0 || idx >= n) throw UserAbort();
  const ChoiceOption& chosen = options[static_cast<size_t>(idx)];
  LOG().write("  [选择] " + title + " → " + chosen.label);
  return chosen.value;
}

bool checked(const std::string& v) {
  std::string t = to_lower(trim(v));
  return t == "1" || t == "true" || t == "yes" || t == "on";
}

// The values outlive each round, so after a refused answer the form comes back with what the
// operator typed rather than the first defaults. The validator sees the trimmed texts of all
// fields.
Json ask_form(const std::string& title, const std::vector<FormField>& fields,
              const std::function<std::string(const Json&)>& validate, const Json& detail) {
  Json values = Json::object();
  for (const auto& f : fields) values[f.key] = f.default_value;
  Json error;
  while (true) {
    Json fs = Json::array();
    for (const auto& f : fields) {
      Json rec = Json::object();
      rec["key"] = f.key;
      rec["label"] = f.label;
      rec["default"] = values[f.key];
      if (!f.placeholder.empty()) rec["placeholder"] = f.placeholder;
      if (!f.help.empty()) rec["help"] = f.help;
      if (!f.type.empty()) rec["type"] = f.type;
      fs.push_back(std::move(rec));
    }
    Json q = Json::object();
    q["kind"] = "form";
    q["title"] = title;
    q["fields"] = std::move(fs);
    q["error"] = error;
    q["detail"] = detail;
    auto [cancelled, answer] = question(std::move(q));
    if (cancelled) throw UserAbort();
    // An answer of another shape is taken as a form with every field empty.
    if (!answer.is_object()) answer = Json::object();
    for (const auto& f : fields) {
      auto it = answer.find(f.key);
      // A missing or null field becomes "", not its default, so a cleared field stays cleared.
      values[f.key] = (it == answer.end() || it->is_null()) ? std::string() : trim(json_text(*it));
    }
    if (validate) {
      std::string err = validate(values);
      if (!err.empty()) {
        error = err;
        continue;
      }
    }
    Json logged = Json::object();
    for (auto it = values.begin(); it != values.end(); ++it) {
      // A field whose key contains "pass" is left out of the log line; the caller still gets its
      // value.
      if (it.key().find("pass") == std::string::npos) logged[it.key()] = it.value();
    }
    LOG().write("  [表单] " + title + " = " + dump_json(logged));
    return values;
  }
}

std::string ask_file(const std::string& title, const std::string& file_kind,
                     const std::string& label, const Json& detail, const Json& extra) {
  Json error;
  while (true) {
    Json q = Json::object();
    q["kind"] = "file";
    q["title"] = title;
    q["file_kind"] = file_kind;
    q["label"] = label.empty() ? title : label;
    q["detail"] = detail;
    q["error"] = error;
    if (extra.is_object()) {
      for (auto it = extra.begin(); it != extra.end(); ++it) {
        // Members set above win over extra. "error" counts as set even while it is null, so extra
        // cannot supply one.
        if (!q.contains(it.key())) q[it.key()] = it.value();
      }
    }
    auto [cancelled, value] = question(std::move(q));
    if (cancelled) throw UserAbort();
    std::string path = norm_path_input(json_text(value));
    std::error_code ec;
    // The error_code form makes an unreadable path simply not a file, so the question is asked
    // again with the path shown instead of an exception leaving the loop.
    if (!path.empty() && std::filesystem::is_regular_file(path, ec)) return path;
    error = "文件不存在或无法读取：" + (path.empty() ? std::string("（未选择）") : path);
  }
}

// Divides by 1024 up to TB and no further. Bytes and KB show no decimals, larger units show one:
// 1536 gives "2 KB" and 5242880 gives "5.0 MB".
std::string human_size(double n) {
  static const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double v = n;
  int u = 0;
  while (u < 4 && !(v < 1024)) {
    v /= 1024;
    ++u;
  }
  return u <= 1 ? strprintf("%.0f %s", v, kUnits[u]) : strprintf("%.1f %s", v, kUnits[u]);
}

// Minutes are not split into hours: 125.9 gives "2:05" and 3725 gives "62:05".
std::string fmt_secs(double s) {
  long long whole = static_cast<long long>(s);  // cut toward zero
  return strprintf("%lld:%02lld", whole / 60, whole % 60);
}

// Accepts a path as pasted from a shell or file manager. Double quotes are removed before single
// ones, so single quotes inside double ones go as well.
std::string norm_path_input(const std::string& p) {
  std::string s = trim(p);
  while (!s.empty() && s.front() == '"') s.erase(0, 1);
  while (!s.empty() && s.back() == '"') s.pop_back();
  while (!s.empty() && s.front() == '\'') s.erase(0, 1);
  while (!s.empty() && s.back() == '\'') s.pop_back();
  // Only the user's own home is expanded; "~name" stays as typed. substr(1) keeps the slash after
  // the tilde.
  if (s == "~" || starts_with(s, "~/")) s = home_dir().string() + s.substr(1);
  return s;
}

// A total below 1 becomes 1, so an empty transfer can still reach its end. The first event goes
// out at once, which means that constructing a bar can already throw JobCancelled.
Progress::Progress(std::string label_in, long long total_in, long long start_in)
    : total(total_in < 1 ? 1 : total_in),
      start(start_in),
      t0(mono_now()),
      last(0),
      done(start_in),
      label(std::move(label_in)),
      id_("p" + std::to_string(++g_progress_seq)) {
  update(start, true);
}

void Progress::update(long long done_in, bool force) {
  // Comes before the time limit below, so a stop is noticed on every call, even one that sends no
  // event.
  check_cancel();
  done = done_in;
  double now = mono_now();
  if (!force && now - last < 0.25 && done < total) return;
  last = now;
  // The floor of one millisecond avoids dividing by zero on the constructor's own call.
  double elapsed = std::max(now - t0, 0.001);
  // Counts only what was done since start, so a resumed transfer does not look too fast: start
  // 100, done 300 and total 500 after 2 s give speed 100 and 2 s left.
  double speed = static_cast<double>(done - start) / elapsed;
  double eta = speed > 0 ? static_cast<double>(total - done) / speed : 0;
  if (JobChannel* job = current_job()) {
    Json ev = Json::object();
    ev["t"] = "progress";
    ev["id"] = id_;
    ev["label"] = label;
    ev["done"] = done;
    ev["total"] = total;
    ev["speed"] = static_cast<long long>(speed);
    ev["eta"] = static_cast<long long>(eta);
    job->emit(std::move(ev));
  }
}

void Progress::finish() {
  // Forced, so the bar ends at its total even if the last event was a moment ago. If the job was
  // stopped this throws, and no completion line is logged.
  update(total, true);
  LOG().write(strprintf("    %s 完成（%s），用时 %s", label.c_str(),
                        human_size(static_cast<double>(total)).c_str(),
                        fmt_secs(mono_now() - t0).c_str()));
}

}  // namespace ondrix

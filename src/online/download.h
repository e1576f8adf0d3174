// Fetching files onto the operator's computer: the resumable download, the
// checks of a downloaded package, file names that every desktop system
// accepts, and showing a file in the desktop's file manager.
//
// Thread-safety: everything here may run on any thread; output (progress,
// warnings, stop checks) goes to the calling thread's job.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ondrix {

// `download_file`: fetches `url` into `dest` through `<dest>.part`, which
// survives a stop and a failure, so that the next download of `dest` goes
// on from its size (a Range request; a server that ignores it rewrites the
// file from the start; 416 deletes the part and starts over). A transfer
// that breaks or comes out short is resumed after 2, 4 and 6 seconds (on
// the scaled clock), three retries in all; then DeployError "下载中断：%s".
// An HTTP error status fails at once ("下载失败：服务器返回 HTTP %s").
// `label` names the progress bar; `expect_size`, when known, is the size the
// file must have. Creates dest's folder. Returns `dest` once the complete
// file is in place. A stop (JobCancelled) passes through.
std::filesystem::path download_file(const std::string& url, const std::filesystem::path& dest,
                                    const std::string& label,
                                    std::optional<long long> expect_size = std::nullopt);

// `_remote_size`: the Content-Length of a HEAD of `url` (15 seconds), or
// nullopt when the request fails or the length is missing or 0.
std::optional<long long> _remote_size(const std::string& url);

// `_local_same_file`: the first `<dir>/<name>` over `dirs`, in order, that is
// a regular file of exactly `size` bytes and opens as a zip.
std::optional<std::filesystem::path> _local_same_file(
    const std::string& name, long long size, const std::vector<std::filesystem::path>& dirs);

// `_safe_name`: the last path component ("\" counts as a separator), with
// U+0000..U+001F and < > : " / \ | ? * made "_" and spaces and dots trimmed
// at both ends; `fallback` when nothing is left.
std::string _safe_name(const std::string& name, const std::string& fallback);

// Reads every member of the zip and verifies its checksum: nullopt when all
// are sound, else "%s 损坏" (the first bad member) or the zip reader's
// description of a file that is no zip. Answers a stop between members.
std::optional<std::string> zip_damage(const std::filesystem::path& path);

// `_check_zip_product`: passes when some entry of the zip (by its last path
// component) is the product's jar; otherwise DeployError "下载到的安装包不是
// %s 的（里面%s）" naming the products whose jars it holds, or "安装包不是有效的
// zip（%s）". REQUIRES: `product` is a catalogue key.
void _check_zip_product(const std::filesystem::path& path, const std::string& product);

// The command that shows `path` in the file manager of `system` ("windows",
// "macos", anything else: a Linux desktop).
std::vector<std::string> reveal_command(const std::string& system,
                                        const std::filesystem::path& path);
// `reveal_file`: starts that command for this system without waiting for
// it; DeployError "无法打开文件夹：%s" when it cannot be started.
void reveal_file(const std::filesystem::path& path);

}  // namespace ondrix

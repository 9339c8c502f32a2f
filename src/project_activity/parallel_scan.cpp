// Indexing many files at once: scans on the blocking pool, commits on the calling thread.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/post.hpp>

#include "project_activity/index_store.hpp"
#include "project_activity/project_activity.hpp"
#include "project_activity/report.hpp"
#include "util/git.hpp"
#include "util/text.hpp"

namespace project_activity {

using std::chrono::sys_days;

void index_files(store::Pool& db, boost::asio::thread_pool& blocking, const std::vector<DiscoveredFile>& files,
                 sys_days window_start) {
    // Files sharing a path text share rows: keep them together, in list order. Each file is planned
    // once, and takes its path text from here.
    std::vector<std::string> keys;
    keys.reserve(files.size());
    std::vector<std::vector<std::size_t>> groups;
    {
        std::unordered_map<std::string_view, std::size_t> by_key;
        for (std::size_t i = 0; i < files.size(); ++i) {
            keys.push_back(util::to_utf8_lossy(files[i].path));
            auto [it, fresh] = by_key.emplace(keys.back(), groups.size());
            if (fresh) groups.emplace_back();
            groups[it->second].push_back(i);
        }
    }
    // One query instead of one per file; a failure leaves each file to its own query.
    const auto offsets = read_all_offsets(db);

    // Settle first which files have anything new, so that an unchanged tree costs a stat per file.
    // A group of files with one path text is planned file by file as it runs, since each must
    // see the offset the previous one wrote.
    struct Task {
        std::optional<Job> job;  // a file of its own
        const std::vector<std::size_t>* shared = nullptr;
        std::uint64_t bytes = 0;
    };
    std::vector<Task> tasks;
    for (const auto& group : groups) {
        try {
            if (group.size() > 1) {
                tasks.push_back(Task{std::nullopt, &group, UINT64_MAX});
            } else if (auto job = plan_file(db, files[group[0]], std::move(keys[group[0]]),
                                            offsets ? &*offsets : nullptr)) {
                const std::uint64_t bytes = job->size - job->start;
                tasks.push_back(Task{std::move(job), nullptr, bytes});
            }
        } catch (const std::exception& e) {
            report_failure("planning a log file", e);
        }
    }
    if (tasks.empty()) return;
    // Longest first, so that no thread is left alone with a large file at the end.
    std::stable_sort(tasks.begin(), tasks.end(), [](const Task& a, const Task& b) { return a.bytes > b.bytes; });

    util::git::Library lib;  // once for the whole pass rather than once per file
    ProjectPaths paths;
    std::atomic<std::size_t> next{0};

    // Finished scans wait here for the calling thread, which commits them between its own scans:
    // the other threads never stop scanning for a commit, and commits grow while one is running.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<FileWrite> finished;
    std::size_t helpers_running = 0;

    auto write = [&](std::vector<FileWrite>& batch) noexcept {
        try {
            write_batch(db, batch);
        } catch (const std::exception& e) {
            report_failure("writing counts", e);
        }
        batch.clear();
    };
    // Scans one task; false when there is none left.
    auto run_task = [&](Scanner& scanner) noexcept {
        std::size_t t = next.fetch_add(1);
        if (t >= tasks.size()) return false;
        Task& task = tasks[t];
        try {
            if (task.job) {
                if (auto w = run_job(scanner, *task.job, window_start, &paths)) {
                    std::lock_guard lock(mutex);
                    finished.push_back(std::move(*w));
                    changed.notify_all();
                }
                return true;
            }
            // Each file of the group reads the offset the previous one wrote.
            for (std::size_t i : *task.shared) {
                std::vector<FileWrite> one;
                if (auto job = plan_file(db, files[i], std::move(keys[i]), nullptr))
                    if (auto w = run_job(scanner, *job, window_start, &paths)) one.push_back(std::move(*w));
                write(one);
            }
        } catch (const std::exception& e) {
            report_failure("scanning a log file", e);
        }
        return true;
    };

    const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
    const std::size_t helpers = std::min(threads, tasks.size() - 1);
    helpers_running = helpers;
    for (std::size_t k = 0; k < helpers; ++k)
        boost::asio::post(blocking, [&] {
            try {
                Scanner scanner;
                while (run_task(scanner)) {
                }
            } catch (const std::exception& e) {
                report_failure("starting a scanner", e);
            }
            std::lock_guard lock(mutex);
            --helpers_running;
            changed.notify_all();
        });

    std::optional<Scanner> scanner;
    try {
        scanner.emplace();
    } catch (const std::exception& e) {
        report_failure("starting a scanner", e);
    }
    bool tasks_left = scanner.has_value();
    for (;;) {
        std::vector<FileWrite> batch;
        {
            std::unique_lock lock(mutex);
            // While there is scanning to do, commit only in larger batches: each commit waits for
            // the disk. The last files, which end together, share one commit.
            const auto batch_ready = [&] {
                return finished.size() >= kFilesPerCommit || (!tasks_left && helpers_running == 0);
            };
            if (!tasks_left) changed.wait(lock, batch_ready);
            if (batch_ready()) batch.swap(finished);
            if (batch.empty() && !tasks_left && helpers_running == 0) break;
        }
        if (!batch.empty())
            write(batch);
        else
            tasks_left = run_task(*scanner);
    }
}

}  // namespace project_activity

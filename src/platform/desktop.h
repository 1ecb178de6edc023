// Desktop services of this machine: the single-instance lock, the message box, opening an
// address in the default browser and showing a file in the file manager. Programs are
// started with argument vectors only.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace orvane::platform {

// Whether a display is there (DISPLAY or WAYLAND_DISPLAY set).
bool has_display();

// An exclusive advisory lock on a lock file, held while the object lives.
class InstanceLock {
 public:
  InstanceLock() = default;
  InstanceLock(InstanceLock&&) noexcept;
  InstanceLock& operator=(InstanceLock&&) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock();
  bool held() const { return fd_ >= 0; }
  // Lets the lock go with the process: the descriptor stays open until it ends.
  void keep_for_process() { fd_ = -1; }

 private:
  friend struct InstanceLockAccess;
  int fd_ = -1;
};

enum class LockResult { Acquired, AlreadyHeld, Failed };

// The lock file for a name: characters other than letters, digits, "-", "_" and "." become
// "_"; in the private folder (private_dir). Empty when there is none.
std::filesystem::path lock_file_for(const std::string& name);
// Tries the lock without waiting, in a folder that ensure_private_folder accepts; the file is
// never opened through a link. error receives the failure text for Failed.
LockResult acquire_instance_lock(const std::filesystem::path& lock_file, InstanceLock& out,
                                 std::string* error = nullptr);

// A GTK dialog with an OK button when a display and the toolkit are there, else one line on
// standard error. Returns after the user closed it. Throws when neither works.
void show_message_box(const std::string& title, const std::string& text);

// The argument vector that opens url: $BROWSER (its first command; "%s" replaced by the
// address, else the address appended), otherwise xdg-open.
std::vector<std::string> browser_command(const std::string& url, const char* browser_env);
// Starts the browser for an address without waiting for it. Throws OSError when it cannot
// be started.
void open_in_browser(const std::string& url);
// Starts the browser and waits up to `wait` for its exit status: true when it ended with 0 or
// still runs then (a browser in front), false when it failed or could not be started (`why`
// receives the reason).
bool open_in_browser_checked(const std::string& url, std::chrono::milliseconds wait, std::string* why = nullptr);

// Writes text to the controlling terminal only (not to standard output, which the day log
// copies). False when the process has none.
bool write_to_terminal(const std::string& text);
// Writes text to a new file readable by this user only (mode 0600, in a folder that
// ensure_private_folder accepts); replaces an earlier one. Returns the file, or empty when it
// could not be written.
std::filesystem::path write_private_file(const std::filesystem::path& file, const std::string& text);
// The program's private folder: "orvane-<uid>" in $XDG_RUNTIME_DIR when that is set and a
// folder (it may be shared by every user), else ~/.cache/orvane. Empty when there is no home.
std::filesystem::path private_dir();
// Makes dir (mode 0700) when it is missing, its parents as usual. A folder that is there is
// used only when it is a folder of this user's, not a link, and closed to others; its mode is
// never changed (only the one made here is set to 0700). why receives the reason otherwise.
bool ensure_private_folder(const std::filesystem::path& dir, std::string* why = nullptr);
// In that folder: the file that holds the start address of this run (rewritten at every
// start), and the page that forwards the browser to it, so no command line carries the token.
std::filesystem::path start_address_file();
std::filesystem::path start_page_file();
// "file://" + the path, percent-encoded.
std::string file_url(const std::filesystem::path& file);

// Shows a file selected in the file manager (the FileManager1 D-Bus interface), else opens
// its folder. Throws OSError when nothing could be started.
void reveal_in_folder(const std::filesystem::path& file);

}  // namespace orvane::platform

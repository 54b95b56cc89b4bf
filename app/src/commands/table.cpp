// The page's 62 commands: name, kind, argument keys (camelCase) and types, body.
#include <algorithm>

#include "commands/bodies.hpp"
#include "commands/table.hpp"

namespace ulvo::commands {
namespace {

using arg::Any, arg::F64, arg::Flag, arg::OptU32, arg::SecretText, arg::Text, arg::U32;

// Each row is built at compile time. The types after the body pair with the keys by position, and
// the builders refuse a row whose key count or body signature does not fit them. They cannot check
// what a key means: swapping "oldPassword" and "newPassword" would still compile, since both are
// SecretText, and the body would get the two values exchanged. A row holds at most kMaxParams
// keys. friend_report uses all four, while invite_create has arity 3 and leaves its last slot
// empty, which params() cuts off.
constexpr Command kCommands[] = {
    sync_command<&app_version>("app_version"),
    sync_command<&quit_app>("quit_app"),
    window_command<&win_close>("win_close"),
    window_command<&win_toggle_maximize>("win_toggle_maximize"),
    window_command<&win_minimize>("win_minimize"),
    sync_command<&downloads_state>("downloads_state"),
    sync_command<&friends_list>("friends_list"),
    sync_command<&settings_get>("settings_get"),
    sync_command<&settings_set, Any>("settings_set", "patch"),
    async_command<&settings_pick_folder>("settings_pick_folder"),
    async_command<&session_state>("session_state"),
    async_command<&me>("me"),
    async_command<&sign_out>("sign_out"),
    async_command<&auth_sign_in, Text, SecretText>("auth_sign_in", "email", "password"),
    async_command<&auth_sign_up, Text, Text, SecretText>("auth_sign_up", "email", "username", "password"),
    async_command<&auth_verify, Text, SecretText>("auth_verify", "method", "code"),
    async_command<&auth_username, Text>("auth_username", "username"),
    async_command<&auth_codes_saved>("auth_codes_saved"),
    async_command<&auth_cancel>("auth_cancel"),
    async_command<&auth_discord>("auth_discord"),
    async_command<&discord_link>("discord_link"),
    async_command<&guard_pending>("guard_pending"),
    async_command<&guard_answer, Text, Flag, OptU32>("guard_answer", "id", "approve", "number"),
    async_command<&devices_list>("devices_list"),
    async_command<&device_remove, Text>("device_remove", "id"),
    async_command<&security_change_password, SecretText, SecretText>("security_change_password", "oldPassword", "newPassword"),
    async_command<&security_new_recovery, SecretText>("security_new_recovery", "password"),
    async_command<&totp_setup, SecretText>("totp_setup", "password"),
    sync_command<&totp_qr>("totp_qr"),
    sync_command<&totp_current>("totp_current"),
    async_command<&games_list>("games_list"),
    async_command<&games_refresh>("games_refresh"),
    async_command<&art, Text>("art", "key"),
    async_command<&game_install, Text>("game_install", "id"),
    async_command<&game_resume, Text>("game_resume", "id"),
    async_command<&game_repair, Text>("game_repair", "id"),
    sync_command<&game_pause, Text>("game_pause", "id"),
    sync_command<&game_cancel, Text>("game_cancel", "id"),
    async_command<&game_verify, Text>("game_verify", "id"),
    sync_command<&game_verify_state, Text>("game_verify_state", "id"),
    sync_command<&game_verify_cancel, Text>("game_verify_cancel", "id"),
    async_command<&game_play, Text>("game_play", "id"),
    sync_command<&game_show_folder, Text>("game_show_folder", "id"),
    async_command<&game_uninstall, Text>("game_uninstall", "id"),
    sync_command<&updates_list>("updates_list"),
    sync_command<&downloads_history>("downloads_history"),
    async_command<&friends_refresh>("friends_refresh"),
    async_command<&friend_request, Text>("friend_request", "who"),
    async_command<&friend_accept, Text>("friend_accept", "id"),
    async_command<&friend_remove, Text>("friend_remove", "id"),
    async_command<&friend_block, Text>("friend_block", "id"),
    async_command<&friend_code, Flag>("friend_code", "new"),
    async_command<&friend_report, Text, Text, Text, Flag>("friend_report", "id", "reason", "note", "block"),
    async_command<&reports_list>("reports_list"),
    async_command<&invite_create, Text, U32, U32>("invite_create", "game", "uses", "days"),
    async_command<&invite_redeem, Text>("invite_redeem", "code"),
    async_command<&set_by_username, Flag>("set_by_username", "on"),
    async_command<&avatar, Text>("avatar", "path"),
    async_command<&avatar_pick>("avatar_pick"),
    async_command<&avatar_save, F64, F64, F64>("avatar_save", "x", "y", "size"),
    async_command<&avatar_remove>("avatar_remove"),
    sync_command<&avatar_cancel>("avatar_cancel"),
};

// The array takes its size from its rows, so adding or dropping one stops the build until this
// number is changed too.
static_assert(std::size(kCommands) == 62);
// Window commands are stored as Kind::Sync as well: 16 sync_command rows and 3 window_command rows
// make 19, leaving 43 asynchronous. Turning a row from one kind into the other keeps the total at
// 62 but fails here.
static_assert(std::ranges::count(kCommands, Kind::Sync, &Command::kind) == 19);

}  // namespace

// The span views the constant array itself, in row order, and stays valid for the whole run.
std::span<const Command> command_table() { return kCommands; }

// The result points into the static table, so callers may keep it but do not own it. The name is
// only read during the call.
const Command* find_command(std::string_view name) {
  // A linear scan that stops at the first equal name. Names must therefore be unique: a second row
  // with the same name would compile, given matching counts above, but never be found here.
  auto it = std::ranges::find(kCommands, name, &Command::name);
  // The end iterator refers to no row, so it becomes null before anything is dereferenced.
  return it == std::end(kCommands) ? nullptr : &*it;
}

}  // namespace ulvo::commands

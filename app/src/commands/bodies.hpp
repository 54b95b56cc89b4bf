// The body of every page command, in the order of the command table. Each subsystem defines the
// bodies of its own subject with exactly these signatures (see the conventions in bridge.hpp);
// every command has its body in the module of its subject.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/shell.hpp"
#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "state.hpp"

namespace ulvo {

using CommandAnswer = Result<json::JsonText>;
using CommandTask = rt::Task<Result<json::JsonText>>;

// The shell's own.
CommandAnswer app_version(const CoreRef& c);
CommandAnswer quit_app(const CoreRef& c);
// The body takes a reference, so a window must have been found before the call; calling_window
// gives null when Core has no app.
CommandAnswer win_close(const CoreRef& c, platform::Window& window);
CommandAnswer win_toggle_maximize(const CoreRef& c, platform::Window& window);
CommandAnswer win_minimize(const CoreRef& c, platform::Window& window);
CommandAnswer downloads_state(const CoreRef& c);
CommandAnswer friends_list(const CoreRef& c);

// Settings.
CommandAnswer settings_get(const CoreRef& c);
// The patch is part of the parsed arguments, whose strings run_command wipes once the command
// returns; whatever must last longer has to be copied out.
CommandAnswer settings_set(const CoreRef& c, const json::Value& patch);
CommandTask settings_pick_folder(CoreRef c);

// Account and sign-in.
CommandTask session_state(CoreRef c);
CommandTask me(CoreRef c);
CommandTask sign_out(CoreRef c);
// The task's frame owns its parameters, since the parsed arguments are wiped while the task may
// still be waiting. The password's block is wiped when the frame goes, even if the task is
// destroyed unfinished; the email is a plain string without that.
CommandTask auth_sign_in(CoreRef c, std::string email, Secret password);
CommandTask auth_sign_up(CoreRef c, std::string email, std::string username, Secret password);
CommandTask auth_verify(CoreRef c, std::string method, Secret code);
CommandTask auth_username(CoreRef c, std::string username);
CommandTask auth_codes_saved(CoreRef c);
CommandTask auth_cancel(CoreRef c);
CommandTask auth_discord(CoreRef c);
CommandTask discord_link(CoreRef c);
CommandTask guard_pending(CoreRef c);
// An absent or null number arrives as none and 42 as 42, while -1, 4.0 and 4294967296 do not fit
// and are refused by OptU32::read.
CommandTask guard_answer(CoreRef c, std::string id, bool approve, std::optional<std::uint32_t> number);
CommandTask devices_list(CoreRef c);
CommandTask device_remove(CoreRef c, std::string id);
// Both passwords have the same type, so the compiler cannot notice them swapped; only the order of
// the keys tells them apart.
CommandTask security_change_password(CoreRef c, Secret old_password, Secret new_password);
CommandTask security_new_recovery(CoreRef c, Secret password);
CommandTask totp_setup(CoreRef c, Secret password);
CommandAnswer totp_qr(const CoreRef& c);
CommandAnswer totp_current(const CoreRef& c);

// Game library and downloads.
CommandTask games_list(CoreRef c);
CommandTask games_refresh(CoreRef c);
CommandTask art(CoreRef c, std::string key);
CommandTask game_install(CoreRef c, std::string id);
CommandTask game_resume(CoreRef c, std::string id);
CommandTask game_repair(CoreRef c, std::string id);
// The id is only borrowed for the call, unlike the tasks' own strings: work that goes on
// afterwards needs a copy.
CommandAnswer game_pause(const CoreRef& c, const std::string& id);
CommandAnswer game_cancel(const CoreRef& c, const std::string& id);
CommandTask game_verify(CoreRef c, std::string id);
CommandAnswer game_verify_state(const CoreRef& c, const std::string& id);
CommandAnswer game_verify_cancel(const CoreRef& c, const std::string& id);
CommandTask game_play(CoreRef c, std::string id);
CommandAnswer game_show_folder(const CoreRef& c, const std::string& id);
CommandTask game_uninstall(CoreRef c, std::string id);
CommandAnswer updates_list(const CoreRef& c);
CommandAnswer downloads_history(const CoreRef& c);

// Friends and community.
CommandTask friends_refresh(CoreRef c);
CommandTask friend_request(CoreRef c, std::string who);
CommandTask friend_accept(CoreRef c, std::string id);
CommandTask friend_remove(CoreRef c, std::string id);
CommandTask friend_block(CoreRef c, std::string id);
CommandTask friend_code(CoreRef c, bool make_new);
CommandTask friend_report(CoreRef c, std::string id, std::string reason, std::string note, bool block);
CommandTask reports_list(CoreRef c);
// U32::read lets through everything from 0 to 4294967295, so a count of 0 uses or 0 days can reach
// this body.
CommandTask invite_create(CoreRef c, std::string game, std::uint32_t uses, std::uint32_t days);
CommandTask invite_redeem(CoreRef c, std::string code);
CommandTask set_by_username(CoreRef c, bool on);
CommandTask avatar(CoreRef c, std::string path);
CommandTask avatar_pick(CoreRef c);
// F64::read takes whole, fractional and negative numbers alike and checks no range.
CommandTask avatar_save(CoreRef c, double x, double y, double size);
CommandTask avatar_remove(CoreRef c);
CommandAnswer avatar_cancel(const CoreRef& c);

}  // namespace ulvo

// The desktop systems that the tests drive on Linux, which has neither a
// notification area nor a menu bar: they record what the layer asked of the
// system in the order it asked, deliver scripted events from run_loop and
// answer the menu, the message box and the alert from queues.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "desktop/desktop.h"

namespace ondrix {

class FakeDesktop : public DesktopSystem {
 public:
  void create_icon(const IconLook& s) override {
    calls.push_back("create_icon");
    if (!fail_create.empty()) throw std::runtime_error(fail_create);
    look = s;
    icon_shown = true;
  }
  void readd_icon() override {
    calls.push_back("readd_icon");
    icon_shown = true;
  }
  void remove_icon() override {
    calls.push_back("remove_icon");
    icon_shown = false;
  }
  void show_balloon(const std::string& title, const std::string& text) override {
    calls.push_back("balloon " + title + " | " + text);
  }
  int popup_menu(const std::vector<MenuItem>& items) override {
    calls.push_back("popup_menu");
    menus.push_back(items);
    if (menu_choices.empty()) return 0;
    int id = menu_choices.front();
    menu_choices.pop_front();
    return id;
  }
  bool message_box(const std::string& caption, const std::string& text) override {
    calls.push_back("message_box " + caption + " | " + text);
    return next_answer();
  }
  bool alert(const std::string& message, const std::string& informative, const std::string& first,
             const std::string& second) override {
    calls.push_back("alert " + message + " | " + informative + " | " + first + " | " + second);
    return next_answer();
  }
  // Delivers `events` in order, records what the handler said, returns.
  void run_loop(const std::function<bool(const IconEvent&)>& handle) override {
    calls.push_back("run_loop");
    while (!events.empty()) {
      IconEvent e = events.front();
      events.pop_front();
      handled.push_back(handle(e));
    }
  }

  std::string fail_create;  // create_icon throws this text when set
  std::deque<IconEvent> events;
  std::deque<int> menu_choices;
  std::deque<bool> answers;  // message box and alert: true for yes / first button
  std::vector<std::string> calls;
  std::vector<std::vector<MenuItem>> menus;
  std::vector<bool> handled;
  IconLook look;
  bool icon_shown = false;

 private:
  bool next_answer() {
    if (answers.empty()) return false;  // the box closed without an answer
    bool a = answers.front();
    answers.pop_front();
    return a;
  }
};

class FakeTranslocation : public TranslocationSystem {
 public:
  std::optional<std::string> original_path(const std::string& bundle) override {
    calls.push_back("original_path " + bundle);
    return original;
  }
  bool is_dir(const std::string& path) override {
    calls.push_back("is_dir " + path);
    return dir_exists;
  }
  void run_xattr(const std::vector<std::string>& args) override {
    std::string line = "xattr";
    for (const auto& a : args) line += " " + a;
    calls.push_back(line);
  }

  std::optional<std::string> original;
  bool dir_exists = true;
  std::vector<std::string> calls;
};

}  // namespace ondrix

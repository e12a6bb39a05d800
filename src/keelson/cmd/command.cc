#include "keelson/cmd/command.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "base/format.h"

namespace keelson::cmd {

namespace flagset = common::flagset;

Command::Command(std::string use_line, std::string short_text, RunFunc body)
    : use(std::move(use_line)), short_help(std::move(short_text)), run(std::move(body)) {}

std::string Command::Name() const { return use.substr(0, use.find(' ')); }

Command* Command::Find(std::string_view name) const {
  for (const auto& c : commands_) {
    if (c->Name() == name) return c.get();
  }
  return nullptr;
}

Command* Command::AddCommand(std::unique_ptr<Command> c) {
  c->parent_ = this;
  commands_.push_back(std::move(c));
  return commands_.back().get();
}

void Command::AdoptPersistent(std::string_view name) {
  flagset::Flag* f = flagset::CommandLine().Lookup(name);
  if (f == nullptr) base::Panic(base::Sprintf("flag %s is not defined", name));
  persistent_.push_back(f);
}

void Command::AdoptLocal(std::string_view name) {
  flagset::Flag* f = flagset::CommandLine().Lookup(name);
  if (f == nullptr) base::Panic(base::Sprintf("flag %s is not defined", name));
  local_.push_back(f);
}

std::shared_ptr<const bool> Command::OwnBool(std::string_view name, bool def, std::string_view usage) {
  if (!own_) own_ = std::make_unique<flagset::FlagSet>();
  auto v = own_->Bool(name, def, usage);
  local_.push_back(own_->Lookup(name));
  return v;
}

namespace {

class OwnStringValue final : public flagset::Value {
 public:
  explicit OwnStringValue(std::shared_ptr<std::string> v) : v_(std::move(v)) {}
  base::Status Set(std::string_view text) override {
    *v_ = std::string(text);
    return {};
  }
  std::string String() const override { return *v_; }
  std::string Type() const override { return "string"; }

 private:
  std::shared_ptr<std::string> v_;
};

}  // namespace

std::shared_ptr<const std::string> Command::OwnString(std::string_view name, std::string def,
                                                      std::string_view usage) {
  if (!own_) own_ = std::make_unique<flagset::FlagSet>();
  auto v = std::make_shared<std::string>(def);
  flagset::Flag& f = own_->Var(std::make_shared<OwnStringValue>(v), name, usage);
  f.def_value = std::move(def);
  local_.push_back(&f);
  return v;
}

void Command::MarkDeprecated(std::string_view name, std::string notice) {
  deprecated_.emplace(std::string(name), std::move(notice));
}

std::vector<flagset::Flag*> Command::AllFlags() const {
  std::vector<flagset::Flag*> out = local_;
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    for (flagset::Flag* f : c->persistent_) {
      if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
    }
  }
  return out;
}

flagset::Flag* Command::LookupFlag(std::string_view name) const {
  for (flagset::Flag* f : AllFlags()) {
    if (f->name == name) return f;
  }
  return nullptr;
}

std::string Command::CommandPath() const {
  if (parent_ == nullptr) return Name();
  return parent_->CommandPath() + " " + Name();
}

int Command::Execute(std::span<const std::string> args) {
  Command* cmd = this;
  std::vector<std::string> positional;
  bool help = false;
  auto fail = [&](const std::string& msg) {
    std::fputs(base::Sprintf("Error: %s\nRun '%s --help' for usage.\n", msg, cmd->CommandPath()).c_str(), stderr);
    return 1;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (arg.size() > 1 && arg[0] == '-') {
      std::string_view body = arg.substr(arg[1] == '-' ? 2 : 1);
      const auto eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      if (name == "h" || name == "help") {
        help = true;
        continue;
      }
      flagset::Flag* f = cmd->LookupFlag(name);
      if (f == nullptr) {
        return fail(arg[1] == '-' ? base::Sprintf("unknown flag: --%s", name)
                                  : base::Sprintf("unknown shorthand flag: '%s' in %s", name, arg));
      }
      std::string text;
      if (eq != std::string_view::npos) {
        text = std::string(body.substr(eq + 1));
      } else if (f->value->IsBool()) {
        text = "true";
      } else if (i + 1 < args.size()) {
        text = args[++i];
      } else {
        return fail(base::Sprintf("flag needs an argument: --%s", name));
      }
      if (auto st = f->value->Set(text); !st) {
        return fail(base::Sprintf("invalid argument %s for \"--%s\" flag: %v", base::Quote(text), name, st.error()));
      }
      for (const Command* c = cmd; c != nullptr; c = c->parent_) {
        if (auto it = c->deprecated_.find(name); it != c->deprecated_.end()) {
          std::fputs(base::Sprintf("Flag --%s has been deprecated, %s\n", name, it->second).c_str(), stderr);
        }
      }
      continue;
    }
    if (positional.empty()) {
      if (Command* sub = cmd->Find(arg)) {
        cmd = sub;
        continue;
      }
      if (cmd->parent_ == nullptr && !cmd->commands_.empty()) {
        return fail(base::Sprintf("unknown command %s for %s", base::Quote(arg), base::Quote(cmd->Name())));
      }
    }
    positional.emplace_back(arg);
  }
  if (help || !cmd->run) {
    std::fputs(cmd->Help().c_str(), stdout);
    return 0;
  }
  return cmd->run(*cmd, positional);
}

namespace {

std::string FlagLine(const flagset::Flag& f) {
  std::string left = (f.name.size() == 1 ? "  -" : "      --") + f.name;
  if (!f.value->IsBool()) left += " " + f.value->Type();
  std::string line = left;
  line.append(left.size() < 34 ? 34 - left.size() : 1, ' ');
  line += f.usage;
  if (!f.def_value.empty() && !(f.value->IsBool() && f.def_value == "false")) {
    line += f.value->Type() == "string" ? base::Sprintf(" (default %s)", base::Quote(f.def_value))
                                        : base::Sprintf(" (default %s)", f.def_value);
  }
  return line + "\n";
}

std::vector<const flagset::Flag*> Sorted(std::vector<flagset::Flag*> flags) {
  std::vector<const flagset::Flag*> out(flags.begin(), flags.end());
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->name < b->name; });
  return out;
}

}  // namespace

std::string Command::Usage() const {
  std::string out = "Usage:\n";
  if (run) out += "  " + (parent_ ? parent_->CommandPath() + " " : std::string()) + use + " [flags]\n";
  if (!commands_.empty()) out += "  " + CommandPath() + " [command]\n";
  bool any = false;
  for (const auto& c : commands_) {
    if (c->hidden) continue;
    if (!any) out += "\nAvailable Commands:\n";
    any = true;
    std::string name = c->Name();
    name.append(name.size() < 12 ? 12 - name.size() : 1, ' ');
    out += "  " + name + c->short_help + "\n";
  }
  std::vector<flagset::Flag*> own = local_;
  for (flagset::Flag* f : persistent_) {
    if (std::find(own.begin(), own.end(), f) == own.end()) own.push_back(f);
  }
  if (!own.empty()) {
    out += "\nFlags:\n";
    for (const auto* f : Sorted(own)) out += FlagLine(*f);
  }
  std::vector<flagset::Flag*> inherited;
  for (const Command* c = parent_; c != nullptr; c = c->parent_) {
    for (flagset::Flag* f : c->persistent_) {
      if (std::find(own.begin(), own.end(), f) == own.end() &&
          std::find(inherited.begin(), inherited.end(), f) == inherited.end()) {
        inherited.push_back(f);
      }
    }
  }
  if (!inherited.empty()) {
    out += "\nGlobal Flags:\n";
    for (const auto* f : Sorted(inherited)) out += FlagLine(*f);
  }
  if (!commands_.empty()) {
    out += base::Sprintf("\nUse \"%s [command] --help\" for more information about a command.\n", CommandPath());
  }
  return out;
}

std::string Command::Help() const {
  const std::string& text = long_help.empty() ? short_help : long_help;
  std::string out = text.empty() ? std::string() : text + "\n\n";
  return out + Usage();
}

std::vector<std::string> RewriteArgs(std::span<const std::string> args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const std::string& a : args) {
    if (a.size() >= 3 && a[0] == '-' && a[1] != '-') {
      out.push_back("-" + a);
    } else {
      out.push_back(a);
    }
  }
  return out;
}

namespace {

struct Node {
  std::string path;  // names below the root, each after a blank
  const Command* cmd;
};

void Walk(const Command& c, const std::string& path, std::vector<Node>& out) {
  out.push_back(Node{path, &c});
  for (const auto& sub : c.Commands()) {
    if (sub->hidden) continue;
    Walk(*sub, path + " " + sub->Name(), out);
  }
}

// A shell identifier from the program name.
std::string FuncName(const Command& root) {
  std::string name = "_" + root.Name();
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

std::string ZshQuote(std::string s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'') {
      out += "'\\''";
    } else {
      out += ch;
    }
  }
  return out + "'";
}

std::string ZshEscapeColon(const std::string& s) {
  std::string out;
  for (char ch : s) {
    if (ch == ':') out += '\\';
    out += ch;
  }
  return out;
}

std::string KnownPaths(const std::vector<Node>& nodes) {
  std::string out;
  for (const Node& n : nodes) {
    if (n.path.empty()) continue;
    if (!out.empty()) out += "|";
    out += "\"" + n.path + "\"";
  }
  return out;
}

}  // namespace

std::string GenBashCompletion(const Command& root) {
  std::vector<Node> nodes;
  Walk(root, "", nodes);
  const std::string fn = FuncName(root);
  std::string out = "# bash completion for " + root.Name() + "\n";
  out += fn + "()\n{\n";
  out += "    local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
  out += "    local path=\"\" i w cmds=\"\" flags=\"\"\n";
  out += "    for ((i = 1; i < COMP_CWORD; i++)); do\n";
  out += "        w=\"${COMP_WORDS[i]}\"\n";
  out += "        case \"$w\" in -*) continue ;; esac\n";
  out += "        case \"${path} ${w}\" in\n";
  out += "            " + KnownPaths(nodes) + ") path=\"${path} ${w}\" ;;\n";
  out += "        esac\n";
  out += "    done\n";
  out += "    case \"$path\" in\n";
  for (const Node& n : nodes) {
    std::string cmds, flags;
    for (const auto& sub : n.cmd->Commands()) {
      if (sub->hidden) continue;
      cmds += (cmds.empty() ? "" : " ") + sub->Name();
    }
    for (const auto* f : Sorted(n.cmd->AllFlags())) flags += (flags.empty() ? "" : " ") + ("--" + f->name);
    out += "        \"" + n.path + "\")\n";
    out += "            cmds=\"" + cmds + "\"\n";
    out += "            flags=\"" + flags + "\"\n";
    out += "            ;;\n";
  }
  out += "    esac\n";
  out += "    if [[ \"$cur\" == -* ]]; then\n";
  out += "        COMPREPLY=($(compgen -W \"$flags\" -- \"$cur\"))\n";
  out += "    else\n";
  out += "        COMPREPLY=($(compgen -W \"$cmds\" -- \"$cur\"))\n";
  out += "    fi\n";
  out += "}\n";
  out += "complete -o default -F " + fn + " " + root.Name() + "\n";
  return out;
}

std::string GenZshCompletion(const Command& root) {
  std::vector<Node> nodes;
  Walk(root, "", nodes);
  const std::string fn = FuncName(root);
  std::string out = "#compdef " + root.Name() + "\n\n";
  out += fn + "() {\n";
  out += "  local i w p=\"\"\n";
  out += "  local -a cmds flags\n";
  out += "  for ((i = 2; i < CURRENT; i++)); do\n";
  out += "    w=\"${words[i]}\"\n";
  out += "    [[ \"$w\" == -* ]] && continue\n";
  out += "    case \"$p $w\" in\n";
  out += "      " + KnownPaths(nodes) + ") p=\"$p $w\" ;;\n";
  out += "    esac\n";
  out += "  done\n";
  out += "  case \"$p\" in\n";
  for (const Node& n : nodes) {
    out += "    \"" + n.path + "\")\n";
    out += "      cmds=(";
    for (const auto& sub : n.cmd->Commands()) {
      if (sub->hidden) continue;
      out += " " + ZshQuote(ZshEscapeColon(sub->Name()) + ":" + sub->short_help);
    }
    out += " )\n";
    out += "      flags=(";
    for (const auto* f : Sorted(n.cmd->AllFlags())) {
      out += " " + ZshQuote(ZshEscapeColon("--" + f->name) + ":" + f->usage);
    }
    out += " )\n";
    out += "      ;;\n";
  }
  out += "  esac\n";
  out += "  if [[ \"${words[CURRENT]}\" == -* ]]; then\n";
  out += "    _describe -t flags 'flag' flags\n";
  out += "  else\n";
  out += "    _describe -t commands 'command' cmds\n";
  out += "  fi\n";
  out += "}\n\n";
  out += "if [[ \"${funcstack[1]}\" == \"" + fn + "\" ]]; then\n";
  out += "  " + fn + " \"$@\"\n";
  out += "else\n";
  out += "  compdef " + fn + " " + root.Name() + "\n";
  out += "fi\n";
  return out;
}

}  // namespace keelson::cmd

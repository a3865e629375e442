#include "tools/pcata/command_line.h"

#include <map>
#include <memory>

#include "host/cli_flags.h"

namespace pcata {
namespace {

// What one app of the tree stands for: the program (no command, no group),
// a group of two-word commands ("tape"), or a command.
struct Node {
    const Command* command = nullptr;
    std::string group;
};

// The program as CLI11 apps, made from the command table: machine and
// output flags on the program, which every command hands the flags it does
// not know; a group's commands below it; a runner's commands below it.
class Tree {
public:
    explicit Tree(bool in_shell) : in_shell_(in_shell)
    {
        root.set_help_flag("-h,--help");
        if (!in_shell) root.set_version_flag("-V,-v,--version", "pcata 1.0");
        Configure(root);
        flags.AddFlags(root, MachineFlags());
        flags.AddFlags(root, OutputFlags());
        nodes[&root] = {};
        AddCommands(root, false);
    }

    CLI::App root;
    CliFlags flags;
    std::map<const CLI::App*, Node> nodes;
    std::size_t extras_before_command = 0;  // the program's words left before the command

    // The apps parsed, from the program down.
    std::vector<const CLI::App*> Chain() const
    {
        std::vector<const CLI::App*> chain{&root};
        while (!chain.back()->get_subcommands().empty()) chain.push_back(chain.back()->get_subcommands().front());
        return chain;
    }

    // How to list what an app knows.
    std::string HelpHint(const Node& node) const
    {
        const std::string path = node.command ? node.command->name : node.group;
        if (in_shell_) return path.empty() ? "help" : path + " --help";
        return "pcata " + path + (path.empty() ? "" : " ") + "--help";
    }

private:
    void Configure(CLI::App& app)
    {
        app.allow_extras();
        app.require_subcommand(0, 1);
    }

    // A command's flags and positionals (and a runner's commands) are
    // made when it is met: the program makes one command's, not all.
    CLI::App* Add(CLI::App& parent, const std::string& word, const Node& node, bool under_runner)
    {
        CLI::App* app = parent.add_subcommand(word);
        Configure(*app);
        app->fallthrough();
        app->set_help_flag("-h,--help");
        const bool top = &parent == &root;
        app->preparse_callback([this, app, top, node, under_runner](std::size_t) {
            if (top) extras_before_command = Extras(root).size();
            if (!node.command) return;
            flags.AddFlags(*app, node.command->spec.flags);
            flags.AddPositionals(*app, node.command->spec);
            if (node.command->takes_command && !under_runner) AddCommands(*app, true);
        });
        nodes[app] = node;
        return app;
    }

    void AddCommands(CLI::App& parent, bool under_runner)
    {
        std::map<std::string, CLI::App*> groups;
        for (const Command& c : AllCommands()) {
            // A runner runs a command that loads the driver, and not another runner.
            if (under_runner && (!c.needs_machine || c.takes_command)) continue;
            CLI::App* at = &parent;
            std::string word = c.name;
            if (const auto space = c.name.find(' '); space != std::string::npos) {
                const std::string group = c.name.substr(0, space);
                CLI::App*& app = groups[group];
                if (!app) app = Add(parent, group, Node{nullptr, group}, under_runner);
                at = app;
                word = c.name.substr(space + 1);
            }
            Add(*at, word, Node{&c, ""}, under_runner);
        }
    }

    bool in_shell_;
};

void ShowHelp(std::ostream& out, const Node& node)
{
    if (node.command)
        PrintCommandHelp(out, *node.command);
    else if (!node.group.empty())
        PrintGroupHelp(out, node.group);
    else
        PrintToolHelp(out);
}

// A word left where a command, a flag or an argument was expected.
std::string UnknownWord(const Tree& tree, const Node& node, const std::string& word)
{
    const Command* c = node.command;
    const std::string where = c ? c->name : node.group;
    if (LooksLikeFlag(word)) return UnknownFlag(word, where, tree.HelpHint(node));
    if (c && c->takes_command) {
        if (FindCommand(word)) return c->name + ": " + word + " runs no driver to " + c->name;
        return c->name + ": unknown command '" + word + "'";
    }
    if (c) return c->spec.max_positionals == 0 ? c->name + ": unexpected argument '" + word + "'" : TooMany(c->name, c->spec);
    if (!node.group.empty())
        return "unknown " + node.group + " command '" + word + "' (" + tree.HelpHint(node) + " lists them)";
    return "unknown command '" + word + "' (" + tree.HelpHint(node) + " lists them)";
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& tokens, bool in_shell, std::ostream& out, std::string* name)
{
    // A whole tree for one line: cheap beside loading the driver.
    auto tree = std::make_unique<Tree>(in_shell);
    std::vector<std::string> reversed(tokens.rbegin(), tokens.rend());
    auto deepest = [&]() -> const Node& { return tree->nodes.at(tree->Chain().back()); };
    try {
        tree->root.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        ShowHelp(out, deepest());
        return {};
    } catch (const CLI::CallForVersion& e) {
        out << e.what() << '\n';
        return {};
    } catch (const CLI::ParseError& e) {
        const Node& node = deepest();
        if (name && node.command) *name = node.command->name;
        static const ArgSpec kNone;
        throw UsageError(Refusal(e, node.command ? node.command->name : node.group, node.command ? node.command->spec : kNone));
    }

    const auto chain = tree->Chain();
    const Node& node = tree->nodes.at(chain.back());
    CommandLine line;
    for (const CLI::App* app : chain) {
        const Node& n = tree->nodes.at(app);
        if (n.command && n.command->takes_command && n.command != node.command) line.runner = n.command;
    }
    if (name && node.command) *name = line.runner ? line.runner->name + " " + node.command->name : node.command->name;

    // Words nobody took, in the order given: the program's before the
    // command, then those of the command and of what stands above it.
    const auto root_extras = Extras(tree->root);
    const std::size_t before = chain.size() > 1 ? tree->extras_before_command : root_extras.size();
    if (before > 0) throw UsageError(UnknownWord(*tree, Node{}, root_extras[0]));
    for (auto app = chain.rbegin(); app != chain.rend(); ++app) {
        const auto extras = *app == &tree->root ? std::vector<std::string>(root_extras.begin() + static_cast<long>(before), root_extras.end())
                                                : Extras(**app);
        if (extras.empty()) continue;
        // A runner given a command it cannot run: the document names both.
        if (const Command* refused = FindCommand(extras[0]); name && refused && node.command && node.command->takes_command)
            *name = node.command->name + " " + refused->name;
        throw UsageError(UnknownWord(*tree, node, extras[0]));
    }
    if (!node.command) {
        if (node.group.empty()) throw UsageError("missing command (" + tree->HelpHint(node) + " lists them)");
        throw UsageError("missing the " + node.group + " command (" + tree->HelpHint(node) + " lists them)");
    }
    if (node.command->takes_command)
        throw UsageError(node.command->name + ": missing the command to " + node.command->name);

    for (const CLI::App* app : chain) tree->flags.Collect(*app, line.args);
    line.command = node.command;
    // The machine flags: when a session starts, and for commands that run the driver.
    for (const auto& [flag, value] : line.args.ordered()) {
        if (!IsMachineFlag(flag) || node.command->spec.Find(flag)) continue;
        if (in_shell) throw UsageError(node.command->name + ": --" + flag + " describes the machine; give it when the session starts");
        if (!node.command->needs_machine) throw UsageError(UnknownFlag("--" + flag, node.command->name, tree->HelpHint(node)));
    }
    return line;
}

}  // namespace pcata

/*
 * Answers shell completion requests from the command tree and prints the scripts that make them. A
 * script runs the program again with the hidden `__complete` command and the words typed so far.
 * completionAnswer follows those words down the tree and returns one candidate per line, name and
 * description parted by a tab, then a last line with a colon and the directive number. The scripts
 * take that text apart, so a change to the line format has to be made on both sides.
 */
#include "cmdline/completion.h"

#include <cstdio>

#include <fmt/format.h>

#include "cmdline/flag_parse.h"

namespace zv::cmdline {

namespace {

// Directive bits shared with the scripts.
constexpr int kNoSpace = 2;
// Tells the script not to fall back to file names when there are no candidates. The bash and zsh
// scripts test it as `directive & 4`, so the value must match theirs.
constexpr int kNoFileComp = 4;

// The scripts are fmt format strings: {0} becomes the program name and a literal brace is doubled,
// so `${{out%:*}}` reaches the shell as `${out%:*}`. A lone brace makes fmt throw when the script
// is printed. Here the directive is cut off at the last colon, so colons in descriptions do no
// harm.
constexpr const char* kBashScript = R"(# bash completion for {0}
_{0}_complete() {{
    local cur="${{COMP_WORDS[COMP_CWORD]}}"
    local out directive line
    out=$("${{COMP_WORDS[0]}}" __complete "${{COMP_WORDS[@]:1:$((COMP_CWORD-1))}}" "$cur" 2>/dev/null) || return
    directive=${{out##*:}}
    out=${{out%:*}}
    local comps=()
    while IFS= read -r line; do
        [ -n "$line" ] && comps+=("${{line%%$'\t'*}}")
    done <<< "$out"
    local IFS=$'\n'
    COMPREPLY=($(compgen -W "${{comps[*]}}" -- "$cur"))
    if [ $((directive & 2)) -ne 0 ]; then compopt -o nospace 2>/dev/null; fi
    if [ $((directive & 4)) -eq 0 ] && [ ${{#COMPREPLY[@]}} -eq 0 ]; then
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}}
complete -o default -F _{0}_complete {0}
)";

// The first tab of each line turns into a colon because _describe expects name:description.
constexpr const char* kZshScript = R"(#compdef {0}
# zsh completion for {0}
_{0}() {{
    local -a comps
    local out directive line
    out=$("${{words[1]}}" __complete "${{(@)words[2,$((CURRENT-1))]}}" "${{words[CURRENT]}}" 2>/dev/null) || return
    directive=${{out##*:}}
    for line in "${{(@f)${{out%:*}}}}"; do
        [[ -n "$line" ]] && comps+=("${{line/$'\t'/:}}")
    done
    if (( ${{#comps}} > 0 )); then
        _describe 'command' comps
    elif (( (directive & 4) == 0 )); then
        _files
    fi
}}
compdef _{0} {0}
)";

// fish reads tab-separated descriptions itself, so only the directive line is filtered out. With
// -f file names are off whatever the directive says.
constexpr const char* kFishScript = R"(# fish completion for {0}
function __{0}_complete
    set -l args (commandline -opc)
    set -e args[1]
    {0} __complete $args (commandline -ct) 2>/dev/null | string match -v -r '^:'
end
complete -c {0} -f -a '(__{0}_complete)'
)";

// When the cursor is on a new word, the command's parsed elements don't include it, so a
// placeholder is appended; the program takes the last word it gets as the one to complete.
constexpr const char* kPowerShellScript = R"(# powershell completion for {0}
Register-ArgumentCompleter -Native -CommandName '{0}' -ScriptBlock {{
    param($wordToComplete, $commandAst, $cursorPosition)
    $words = @($commandAst.CommandElements | Select-Object -Skip 1 | ForEach-Object {{ $_.ToString() }})
    if ($wordToComplete -eq '') {{ $words += '""' }}
    $out = & '{0}' __complete @words 2>$null
    foreach ($line in $out) {{
        if ($line.StartsWith(':')) {{ continue }}
        $parts = $line -split "`t", 2
        $desc = if ($parts.Length -gt 1) {{ $parts[1] }} else {{ $parts[0] }}
        [System.Management.Automation.CompletionResult]::new($parts[0], $parts[0], 'ParameterValue', $desc)
    }}
}}
)";

std::unique_ptr<Command> shellCmd(Command& root, const char* shell, const char* script) {
  auto cmd = std::make_unique<Command>(
      shell, fmt::format("Generate the autocompletion script for {}", shell),
      fmt::format("Generate the autocompletion script for the {} shell.\n\nTo load completions in your current "
                  "shell session, evaluate the output of:\n\n\t{} completion {}\n",
                  shell, root.name(), shell));
  cmd->addBoolFlag("no-descriptions", 0, false, "disable completion descriptions");
  std::string name = root.name();
  // The name is copied and the script points to a string constant, so the action needs nothing
  // from this call later. The script is picked at run time, hence fmt::runtime.
  cmd->setAction([name, script](Command&, const std::vector<std::string>&) -> Result<void> {
    std::string text = fmt::format(fmt::runtime(script), name);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return {};
  });
  return cmd;
}

void flagCandidates(Command& cmd, const std::string& prefix, std::string& out) {
  std::vector<Flag> flags = cmd.flags();
  // The help flag isn't among the declared flags, so it is added to a copy and the command stays
  // unchanged.
  flags.push_back(helpFlag(cmd));
  for (const auto& f : flags) {
    if (f.hidden) continue;
    std::string full = "--" + f.name;
    if (full.starts_with(prefix)) out += full + "\t" + f.usage + "\n";
    // "-" offers both forms, "-p" only a flag whose letter is p, and "--" or "--p" only long
    // names.
    if (f.shorthand != 0 && prefix.size() <= 2 && !prefix.starts_with("--")) {
      std::string shortForm = std::string("-") + f.shorthand;
      if (shortForm.starts_with(prefix)) out += shortForm + "\t" + f.usage + "\n";
    }
  }
}

}  // namespace

std::string completionAnswer(Command& root, const std::vector<std::string>& words) {
  // The last word is the one being typed and may be empty; the words before it only choose the
  // command. No words at all counts as an empty word at the root.
  std::string toComplete = words.empty() ? "" : words.back();
  std::vector<std::string> before(words.begin(), words.end() - (words.empty() ? 0 : 1));

  // Walk down the tree along the typed command words.
  Command* cmd = &root;
  for (std::size_t i = 0; i < before.size(); ++i) {
    const std::string& w = before[i];
    if (w.starts_with("-")) {
      // Skips the flag's value, so that in `--name list` the word "list" isn't taken for a
      // command. The flag is looked up in the command reached so far.
      if (flagTakesNextWord(*cmd, w)) ++i;
      continue;
    }
    if (Command* child = cmd->findChild(w)) cmd = child;
  }

  std::string out;
  int directive = kNoFileComp;
  // Tested before the dash case, so a value that begins with "-" isn't completed as a flag.
  if (!before.empty() && flagTakesNextWord(*cmd, before.back())) {
    directive = 0;  // a flag value: leave it to the shell
  } else if (toComplete.starts_with("-")) {
    flagCandidates(*cmd, toComplete, out);
  } else {
    for (const auto& child : cmd->commands()) {
      if (child->hidden()) continue;
      if (child->name().starts_with(toComplete)) out += child->name() + "\t" + child->shortDesc() + "\n";
    }
    // A command without children takes words of its own, so the shell may offer files.
    if (cmd->commands().empty()) directive = 0;
  }
  (void)kNoSpace;
  return out + fmt::format(":{}\n", directive);
}

std::unique_ptr<Command> completionCmd(Command& root) {
  auto cmd = std::make_unique<Command>(
      "completion", "Generate the autocompletion script for the specified shell",
      fmt::format("Generate the autocompletion script for {} for the specified shell.\nSee each sub-command's help "
                  "for details on how to use the generated script.\n",
                  root.name()));
  cmd->addCommand(shellCmd(root, "bash", kBashScript));
  cmd->addCommand(shellCmd(root, "fish", kFishScript));
  cmd->addCommand(shellCmd(root, "powershell", kPowerShellScript));
  cmd->addCommand(shellCmd(root, "zsh", kZshScript));
  return cmd;
}

std::unique_ptr<Command> completeRequestCmd(Command& root) {
  auto cmd = std::make_unique<Command>("__complete", "Request shell completion choices for the specified command-line");
  cmd->setHidden(true);
  cmd->setAction([&root](Command&, const std::vector<std::string>& words) -> Result<void> {
    std::string answer = completionAnswer(root, words);
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    // Goes to stderr, which the scripts discard, so stdout holds just the answer they parse.
    std::fprintf(stderr, "Completion ended with directive: %s\n",
                 answer.ends_with(":4\n") ? "ShellCompDirectiveNoFileComp" : "ShellCompDirectiveDefault");
    return {};
  });
  return cmd;
}

}  // namespace zv::cmdline

#!/usr/bin/env python3
"""The programs' --help texts, read once and shown again where a user looks.

The manual pages, the tool's synopsis in docs/tool.md and the checks that
keep them in step all come from what the programs print, so that a changed
option shows up everywhere without anyone copying it.

  help_text.py help2man PROGRAM ARGS...   what help2man reads: the usage and
                                          options of PROGRAM --help only
  help_text.py h2m PROGRAM                the rest of the help (commands,
                                          examples, exit codes) as a help2man
                                          include file
  help_text.py synopsis PROGRAM [--check FILE | --update FILE]
                                          the tool's synopsis; --check fails
                                          when FILE's differs, --update
                                          rewrites it there
  help_text.py options PROGRAM PAGE       fails when an option of PROGRAM's
                                          help (or its commands') is missing
                                          from the manual page PAGE, when an
                                          example there uses an option the
                                          help lacks, or a heading shows
                                          twice
"""

import re
import subprocess
import sys

HEADING = re.compile(r"^(Positionals|Options|Subcommands):$")
# An entry of a list: its name, then its description two blanks on or on
# the lines below, indented to the description column.
ENTRY = re.compile(r"^  (\S.*?)(?:\s{2,}(\S.*))?$")
CONTINUED = re.compile(r"^ {20,}(\S.*)$")
EXCLUDES = re.compile(r"\s+(Excludes|Needs): (\S+)")
# Placeholders CLI11 prints for a value nobody named.
GENERIC = {"TEXT", "UINT", "INT", "FLOAT", "NUMBER"}


class Entry:
    def __init__(self, head, text):
        self.head = head
        self.text = text
        self.excludes = []
        self.needs = []
        for kind, other in EXCLUDES.findall(head):
            (self.excludes if kind == "Excludes" else self.needs).append(other)
        head = EXCLUDES.sub("", head)
        self.required = head.endswith(" REQUIRED")
        head = head.replace(" REQUIRED", "")
        self.many = head.endswith("...")
        head = head.replace(" ...", "").strip()
        name, _, value = head.partition(" ")
        self.flags = name.split(",")
        self.value, _, self.default = value.partition("=")
        self.choices = []
        m = re.match(r"^(\w+):\{(.*)\}$", self.value)
        if m:
            self.choices = m.group(2).split(",")
        elif ":" in self.value and self.value.split(":")[0] in GENERIC:
            self.value = self.value.split(":", 1)[1]

    def long(self):
        return [f for f in self.flags if f.startswith("--")][-1]

    def placeholder(self, positional=False):
        if self.choices:
            return "|".join(self.choices)
        if positional and self.value in GENERIC | {""}:
            return self.flags[0].upper()
        return self.value


class Help:
    """One --help text cut into its parts."""

    def __init__(self, text):
        self.description = []
        self.usage = ""
        self.lists = {"Positionals": [], "Options": [], "Subcommands": []}
        self.footer = []
        self.footer_at = None
        section = None
        lines = text.splitlines()
        i = 0
        while i < len(lines):
            line = lines[i]
            if line.startswith("Usage: "):
                self.usage = line[len("Usage: "):]
                section = "usage"
            elif HEADING.match(line):
                section = HEADING.match(line).group(1)
            elif section is None:
                self.description.append(line)
            elif section in self.lists and line.startswith("  "):
                m = ENTRY.match(line)
                head, desc = m.group(1), [m.group(2)] if m.group(2) else []
                while i + 1 < len(lines) and CONTINUED.match(lines[i + 1]):
                    i += 1
                    desc.append(CONTINUED.match(lines[i]).group(1))
                self.lists[section].append(Entry(head, " ".join(desc)))
            elif section in self.lists and line == "":
                if any(self.lists.values()):
                    section = "footer-start"
            elif section in ("footer-start", "footer"):
                if section == "footer-start":
                    if line == "":
                        i += 1
                        continue
                    self.footer_at = i
                section = "footer"
                self.footer.append(line)
            i += 1
        while self.footer and self.footer[-1] == "":
            self.footer.pop()

    def options(self):
        return [o for o in self.lists["Options"] if o.long() not in ("--help", "--version")]

    def blocks(self):
        """The footer as (heading, lines) pairs; free paragraphs have none."""
        out, heading, body = [], None, []
        for line in self.footer + [""]:
            if re.match(r"^\S[^:]*:$", line):
                heading, body = line[:-1], []
            elif line == "":
                if body:
                    out.append((heading, body))
                heading, body = None, []
            else:
                body.append(line)
        return out


def run(program, *args):
    done = subprocess.run([program, *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True, check=False)
    if done.returncode != 0:
        sys.exit("%s %s: exit %d\n%s" % (program, " ".join(args), done.returncode, done.stdout))
    return done.stdout


def commands(program, top):
    return [(c.flags[0], Help(run(program, c.flags[0], "--help"))) for c in top.lists["Subcommands"]]


# -- roff ---------------------------------------------------------------

def roff(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text[:1] in (".", "'") else text


def flag_roff(entry, positional=False):
    if positional:
        return "\\fI%s\\fR" % roff(entry.placeholder(True))
    flags = ", ".join("\\fB%s\\fR" % roff(f) for f in entry.flags)
    value = short_value(entry)
    return flags + (" \\fI%s\\fR" % roff(value) if value else "")


def option_items(entries, positional=False):
    out = []
    for o in entries:
        text = o.text
        if o.choices:
            text += " (one of %s)" % ", ".join(o.choices)
        if o.default:
            text += " (default %s)" % o.default
        if o.needs:
            text += "; only with %s" % ", ".join(o.needs)
        if o.excludes:
            text += "; not with %s" % ", ".join(o.excludes)
        if o.required:
            text += "; required"
        out += [".TP", flag_roff(o, positional), roff(text)]
    return out


def block_roff(heading, body):
    """A footer block: examples as typed, lists as tagged paragraphs."""
    if heading == "Examples":
        examples = [l.strip() for l in body if l.startswith("  ")]
        notes = [l for l in body if not l.startswith("  ")]
        out = [".PP", ".nf"] + [roff(e) for e in examples] + [".fi"]
        return out + ([".PP", roff(" ".join(notes))] if notes else [])
    if all(re.match(r"^  \S", l) or re.match(r"^ {4,}\S", l) for l in body):
        items = []
        for line in body:
            m = re.match(r"^  (\S+)\s+(.*)$", line)
            if m:
                items.append([m.group(1), m.group(2)])
            else:
                items[-1][1] += " " + line.strip()
        return sum(([".TP", "\\fB%s\\fR" % roff(k), roff(v)] for k, v in items), [])
    text = " ".join(l.strip() for l in body)
    label, _, rest = text.partition(": ")
    if " | " in rest:
        # "Label: a | b (what b does) | c" is a list of alternatives.
        out = [".PP", roff(label + ":"), ".PD 0"]
        for alternative in rest.split(" | "):
            word, _, more = alternative.partition(" ")
            m = re.match(r"^(.*?)\s*\((.*)\)$", more)
            args, what = (m.group(1), m.group(2)) if m else (more, "")
            tag = "\\fB%s\\fR%s" % (roff(word), " \\fI%s\\fR" % roff(args) if args else "")
            out += ['.IP "%s"' % tag] + ([roff(what)] if what else [])
        return out + [".PD"]
    return [".PP", roff(text)]


def short_value(o):
    # A long list of choices would fill a synopsis; the option's entry has it.
    return o.long()[2:].upper() if len("|".join(o.choices)) > 20 else o.placeholder()


def usage_roff(name, h):
    words = [w for w in h.usage.split()[2:] if w != "[OPTIONS]"]
    parts = []
    positional = {p.flags[0]: p for p in h.lists["Positionals"]}
    for w in words:
        optional = w.startswith("[")
        key = w.strip("[]").rstrip(".")
        p = positional.get(key)
        shown = "\\fI%s\\fR" % roff(p.placeholder(True) if p else key.upper())
        if p and p.many:
            shown += "..."
        parts.append("[%s]" % shown if optional else shown)
    for o in h.options():
        shown = flag_roff(Entry(o.long() + " " + short_value(o), ""))
        parts.append(shown if o.required else "[%s]" % shown)
    return "\\fB%s\\fR %s" % (roff(name), " ".join(parts))


def h2m(program):
    top = Help(run(program, "--help"))
    out = []
    subs = commands(program, top)
    if subs:
        out.append("[COMMANDS]")
        shared = []
        for name, h in subs:
            summary = " ".join(h.description)
            out += [".TP", usage_roff(name, h), roff(summary[:1].upper() + summary[1:]) + ".", ".RS"]
            out += option_items(h.lists["Positionals"], True) + option_items(h.options())
            for heading, body in h.blocks():
                if heading is None and body[0].startswith("Connection:"):
                    if body not in shared:
                        shared.append(body)
                    continue
                out += block_roff(heading, body)
            out.append(".RE")
        for body in shared:
            out += block_roff(None, body)
    for heading, body in top.blocks():
        section = (heading or "").upper()
        if section == "EXAMPLES":
            out.append("[EXAMPLES]")
            out += block_roff(heading, body)[1:]
        elif section:
            out.append("[%s]" % section)
            out += block_roff(heading, body)
        elif "|" in body[0]:
            label = " ".join(body).partition(":")[0]
            out.append("[%s]" % label.split(" on ")[-1].upper() if " on " in label else "[%s]" % label.upper())
            out += block_roff(None, body)[2:]
        else:
            # Free text after the examples belongs to them.
            out += block_roff(None, body)
    return "\n".join(out) + "\n"


def help2man_view(program, args):
    """The program as help2man should see it: usage and options only."""
    text = run(program, *args)
    if args != ["--help"]:
        return text
    h = Help(text)
    lines = text.splitlines()[:h.footer_at]
    keep, skipping = [], False
    for line in lines:
        if HEADING.match(line):
            skipping = line == "Subcommands:"
        if line.startswith("Usage: "):
            # The page's COMMANDS section names them.
            line = re.sub(r" SUBCOMMAND$", " COMMAND [ARGUMENTS]", line)
        if line.startswith("Usage: ") or (keep and not skipping):
            keep.append(line)
    return "\n".join(keep).rstrip() + "\n"


# -- the synopsis --------------------------------------------------------

def plain_option(o):
    value = short_value(o)
    return o.long() + (" " + value if value else "")


def synopsis(program):
    top = Help(run(program, "--help"))
    words, done = [], set()
    for o in top.options():
        if o.long() in done:
            continue
        group = [o] + [x for x in top.options() if x.long() in o.excludes]
        done.update(x.long() for x in group)
        words.append("[%s]" % " | ".join(plain_option(x) for x in group))
    lines = ["tarvo %s COMMAND ..." % " ".join(words), ""]
    for name, h in commands(program, top):
        usage = re.sub(r"\\f.|\\&", "", usage_roff(name, h)).replace("\\-", "-").replace("\\e", "\\")
        lines.append("  " + usage.rstrip())
        lines.append("      " + " ".join(h.description))
    return "\n".join(lines) + "\n"


MARK = "<!-- synopsis: man/help_text.py synopsis PROGRAM --update docs/tool.md -->\n```text\n"


def synopsis_file(program, path, update):
    with open(path, encoding="utf-8") as f:
        page = f.read()
    start = page.find(MARK)
    if start < 0:
        sys.exit("%s: no synopsis marker (%s)" % (path, MARK.splitlines()[0]))
    start += len(MARK)
    end = page.index("```\n", start)
    fresh = synopsis(program)
    if page[start:end] == fresh:
        return 0
    if update:
        with open(path, "w", encoding="utf-8") as f:
            f.write(page[:start] + fresh + page[end:])
        return 0
    sys.stderr.write("%s: the synopsis differs from the tool's help; run\n"
                     "  python3 man/help_text.py synopsis %s --update %s\n--- %s\n%s+++ tarvo --help\n%s"
                     % (path, program, path, path, page[start:end], fresh))
    return 1


# -- the check -------------------------------------------------------------

def page_text(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    return re.sub(r"\\f[BIRP]|\\f\(CW|\\&", "", text).replace("\\-", "-")


def missing_options(program, page):
    top = Help(run(program, "--help"))
    wanted = [("", o) for o in top.lists["Options"]]
    for name, h in commands(program, top):
        wanted += [(name + " ", o) for o in h.lists["Options"] if o.long() != "--help"]
    text = page_text(page)
    missing = []
    for where, o in wanted:
        for flag in o.flags:
            if not re.search(r"(?<![\w-])%s(?![\w-])" % re.escape(flag), text):
                missing.append("%s%s" % (where, flag))
    return missing


def unknown_example_options(program, page):
    """Options that the page's examples use but the help does not list."""
    top = Help(run(program, "--help"))
    known = {f for o in top.lists["Options"] for f in o.flags}
    per_command = {name: {f for o in h.lists["Options"] for f in o.flags} for name, h in commands(program, top)}
    name = top.usage.split()[0].split("/")[-1]
    text = page_text(page)
    unknown = []
    for block in re.findall(r"^\.nf\n(.*?)^\.fi$", text, re.S | re.M):
        for line in block.splitlines():
            words = line.split()
            if not words or words[0] != name:
                continue
            command = next((w for w in words[1:] if w in per_command), None)
            allowed = known | per_command.get(command, set())
            unknown += ["%s (in: %s)" % (w, line) for w in words
                        if w.startswith("-") and len(w) > 1 and w not in allowed]
    return unknown


def doubled_sections(page):
    """Headings that show twice, e.g. the help's own "Exit codes:" turned
    into a subsection beside the page's section."""
    seen, doubled = set(), []
    for m in re.finditer(r'^\.S[HS] "?([^"\n]*)"?$', page_text(page), re.M):
        name = m.group(1).strip().rstrip(":").upper()
        if name in seen:
            doubled.append(name)
        seen.add(name)
    return doubled


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    what, program = argv[0], argv[1]
    if what == "help2man":
        sys.stdout.write(help2man_view(program, argv[2:]))
    elif what == "h2m":
        sys.stdout.write(h2m(program))
    elif what == "synopsis":
        if len(argv) == 4 and argv[2] in ("--check", "--update"):
            return synopsis_file(program, argv[3], argv[2] == "--update")
        sys.stdout.write(synopsis(program))
    elif what == "options":
        missing = missing_options(program, argv[2])
        for m in missing:
            sys.stderr.write("%s: the manual page lacks %s\n" % (argv[2], m))
        unknown = unknown_example_options(program, argv[2])
        for u in unknown:
            sys.stderr.write("%s: an example uses an option the help does not list: %s\n" % (argv[2], u))
        doubled = doubled_sections(argv[2])
        for d in doubled:
            sys.stderr.write("%s: the manual page has %s twice\n" % (argv[2], d))
        return 1 if missing or unknown or doubled else 0
    else:
        sys.exit(__doc__)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

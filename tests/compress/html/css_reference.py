"""Reads each style sheet named on the command line with tinycss2 and prints, for each,
   F <path>
   R <0|1> <selector in hex>   each style rule, nested ones after their parent
   I <URL in hex>              each @import of the top level
The selector is written as the engine's css::ReadSheet writes it: comments dropped, each run
of white space one blank, none at the ends, escapes undone; a rule keeps line breaks when one
of its declarations does, those of @media and the like inside it included."""

import sys

import tinycss2
from tinycss2 import ast

WHITE_SPACE = {"pre", "pre-wrap", "pre-line", "break-spaces", "preserve", "preserve-breaks",
               "preserve-spaces"}
COLLAPSE = {"preserve", "preserve-breaks", "preserve-spaces", "break-spaces"}
GROUPING = {"media", "supports", "layer", "container", "document", "-moz-document", "scope",
            "starting-style"}


def lower(text):
    return "".join(c.lower() if "A" <= c <= "Z" else c for c in text)


def write(tokens, out):
    for t in tokens:
        if isinstance(t, ast.WhitespaceToken):
            if out and out[-1] != " ":
                out.append(" ")
        elif isinstance(t, ast.IdentToken):
            out.append(t.value)
        elif isinstance(t, ast.AtKeywordToken):
            out.append("@" + t.value)
        elif isinstance(t, ast.HashToken):
            out.append("#" + t.value)
        elif isinstance(t, ast.StringToken):
            out.append('"' + t.value + '"')
        elif isinstance(t, ast.URLToken):
            out.append("url(" + t.value + ")")
        elif isinstance(t, ast.LiteralToken):
            out.append(t.value)
        elif isinstance(t, ast.PercentageToken):
            out.append(t.representation + "%")
        elif isinstance(t, ast.DimensionToken):
            out.append(t.representation + t.unit)
        elif isinstance(t, ast.NumberToken):
            out.append(t.representation)
        elif isinstance(t, ast.ParseError):
            out.append({"bad-string": "<bad-string>", "bad-url": "<bad-url>"}.get(t.kind, t.kind))
        elif isinstance(t, ast.FunctionBlock):
            out.append(t.name + "(")
            write(t.arguments, out)
            out.append(")")
        elif isinstance(t, ast.ParenthesesBlock):
            out.append("(")
            write(t.content, out)
            out.append(")")
        elif isinstance(t, ast.SquareBracketsBlock):
            out.append("[")
            write(t.content, out)
            out.append("]")
        elif isinstance(t, ast.CurlyBracketsBlock):
            out.append("{")
            write(t.content, out)
            out.append("}")
        elif isinstance(t, ast.Comment):
            pass
        else:
            out.append("<%s>" % type(t).__name__)


def is_literal(t, value):
    return isinstance(t, ast.LiteralToken) and t.value == value


class Reader:
    def __init__(self):
        self.rules = []  # [selector, keeps]
        self.imports = []

    def rule(self, prelude, content, parent):
        out = []
        write(prelude, out)
        self.rules.append(["".join(out).rstrip(" "), False])
        self.contents(content, len(self.rules) - 1)

    def contents(self, toks, rule):
        i = 0
        while i < len(toks):
            t = toks[i]
            if isinstance(t, (ast.WhitespaceToken, ast.Comment)) or is_literal(t, ";"):
                i += 1
                continue
            if isinstance(t, ast.AtKeywordToken):
                i = self.at_rule(toks, i, rule, in_rule=True)
                continue
            if isinstance(t, ast.IdentToken):
                after = self.declaration(toks, i, rule)
                if after is not None:
                    i = after
                    continue
            i = self.qualified(toks, i, rule, nested=True)

    def declaration(self, toks, i, rule):
        name = lower(toks[i].value)
        j = i + 1
        while j < len(toks) and isinstance(toks[j], (ast.WhitespaceToken, ast.Comment)):
            j += 1
        if j == len(toks) or not is_literal(toks[j], ":"):
            return None
        j += 1
        idents, uses_var, has_block, has_other = [], False, False, False
        while j < len(toks) and not is_literal(toks[j], ";"):
            t = toks[j]
            if isinstance(t, ast.CurlyBracketsBlock):
                has_block = True
            elif not isinstance(t, (ast.WhitespaceToken, ast.Comment)):
                has_other = True
            if isinstance(t, ast.IdentToken):
                idents.append(lower(t.value))
            if isinstance(t, ast.FunctionBlock) and lower(t.name) == "var":
                uses_var = True
            j += 1
        if has_block and has_other and not name.startswith("--"):
            return None
        values = WHITE_SPACE if name == "white-space" else COLLAPSE if name == "white-space-collapse" else None
        if values is not None and (uses_var or any(v in values for v in idents)):
            self.rules[rule][1] = True
        return j + 1

    def qualified(self, toks, i, parent, nested):
        prelude = []
        while i < len(toks):
            t = toks[i]
            if isinstance(t, ast.CurlyBracketsBlock):
                self.rule(prelude, t.content, parent)
                return i + 1
            if nested and is_literal(t, ";"):
                return i + 1
            prelude.append(t)
            i += 1
        return i

    def rule_list(self, toks):
        i = 0
        while i < len(toks):
            t = toks[i]
            if isinstance(t, (ast.WhitespaceToken, ast.Comment)):
                i += 1
            elif isinstance(t, ast.AtKeywordToken):
                i = self.at_rule(toks, i, None, in_rule=False)
            else:
                i = self.qualified(toks, i, None, nested=False)

    def at_rule(self, toks, i, parent, in_rule):
        name = lower(toks[i].value)
        i += 1
        while i < len(toks):
            t = toks[i]
            if is_literal(t, ";"):
                return i + 1
            if isinstance(t, ast.CurlyBracketsBlock):
                self.grouping(name, t.content, parent, in_rule)
                return i + 1
            i += 1
        return i

    def grouping(self, name, content, parent, in_rule):
        if name not in GROUPING:
            return
        if in_rule:
            self.contents(content, parent)
        else:
            self.rule_list(content)

    def sheet(self, text):
        for r in tinycss2.parse_stylesheet(text, skip_comments=True, skip_whitespace=True):
            if isinstance(r, ast.QualifiedRule):
                self.rule(r.prelude, r.content, None)
            elif isinstance(r, ast.AtRule):
                if r.content is not None:
                    self.grouping(r.lower_at_keyword, r.content, None, False)
                elif r.lower_at_keyword == "import":
                    url = import_url(r.prelude)
                    if url is not None:
                        self.imports.append(url)


def import_url(prelude):
    toks = [t for t in prelude if not isinstance(t, (ast.WhitespaceToken, ast.Comment))]
    if not toks:
        return None
    first = toks[0]
    if isinstance(first, (ast.URLToken, ast.StringToken)):
        return first.value
    if isinstance(first, ast.FunctionBlock) and lower(first.name) == "url":
        args = [t for t in first.arguments if not isinstance(t, (ast.WhitespaceToken, ast.Comment))]
        if len(args) == 1 and isinstance(args[0], ast.StringToken):
            return args[0].value
    return None


def hexed(text):
    return text.encode("utf-8", "surrogateescape").hex()


for path in sys.argv[1:]:
    with open(path, "rb") as f:
        text = f.read().decode("utf-8", "surrogateescape")
    reader = Reader()
    reader.sheet(text)
    print("F " + path)
    for selector, keeps in reader.rules:
        print("R %d %s" % (keeps, hexed(selector)))
    for url in reader.imports:
        print("I " + hexed(url))

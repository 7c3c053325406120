# What a single-point mutant does to its line: the line before and after, as
# the mutation run applies it and as its reports and skip lists name it.
def change(line, col, old, new, kind):
    if kind == 'negation':
        # `if (` becomes `if (!(`, closed where the condition's parenthesis closes
        depth, i = 0, col + 3
        while i < len(line):
            depth += {'(': 1, ')': -1}.get(line[i], 0)
            if line[i] == ')' and depth == 0:
                break
            i += 1
        after = line[:col] + 'if (!(' + line[col + 4:i] + ')' + line[i:]
    else:
        after = line[:col] + new + line[col + len(old):]
    return (line.strip(), after.strip())

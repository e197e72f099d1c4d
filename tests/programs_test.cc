// Everyday programs that save by writing a new file and renaming it over the old one, on a
// mount with -o posix_rename: each runs under a time limit and leaves the result it should.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/image.h"
#include "support/mount.h"
#include "support/whole_file.h"

namespace {

constexpr auto q = &shell_quoted;  // s quoted for sh, single quotes included

// Runs a shell script in folder dir under a time limit; the program rows below use the
// variables M (the folder on the mount) and H (a folder on the host).
struct scripted {
  std::string m, h;
  int run(const std::string& script, std::string* out) const {
    // The script is quoted, so the outer shell leaves its $M, $H and $(...) alone and the inner sh
    // expands them from the variables set here. With -e the script stops at the first failing
    // command outside a condition. After 90 seconds timeout sends TERM, then KILL 5 seconds later
    // if the program is still there, and the status is nonzero either way, so a hang counts as a
    // failure. Input from /dev/null gives a program that asks something end of file instead of a
    // wait.
    std::string cmd = "cd " + q(m) + " && M=" + q(m) + " H=" + q(h) +
                      " timeout -k 5 90 sh -ec " + q(script) + " </dev/null";
    return shell(cmd, out);
  }
};

// Script and check run in separate shells, both starting in the row's folder on the mount: a cd or
// a variable of the first is lost to the second, only files carry over.
struct row {
  const char* name;
  std::string script;  // must exit 0
  std::string check;   // run afterwards; must exit 0 and print `want`
  // Compared whole, final newline included.
  std::string want;
};

// Identity and branch name go with each command, so the rows need no git configuration of the
// user; the first row checks out main by name. The trailing space lets a subcommand be appended.
const std::string git = "git -c user.name=t -c user.email=t@t -c init.defaultBranch=main ";

std::vector<row> rows() {
  // Some expected values, traced. Backup row: c=1 and c~=2 become c=3, c~=1, then c=4, c~=3, hence
  // "43". Moved tree: 3 links are the folder's own name, its "." and the ".." of t. Second rsync:
  // -i would print a line for each item it changes, ahead of stat's two. Vim row: grep -c prints 0
  // but exits 1 without a match, so "|| true" keeps the check's status 0.
  return {
      {"git init, add, commit, status, log, checkout, clone, gc",
       git + "init -q repo && cd repo && printf 'one\\n' > a && mkdir d && printf 'two\\n' > d/b && " +
           git + "add -A && " + git + "commit -qm first && " + git + "checkout -qb side && " +
           "printf 'three\\n' >> a && " + git + "commit -qam second && " + git +
           "checkout -q main && " + git + "status --porcelain && " + git + "log --oneline side | wc -l && " +
           git + "gc -q && cd .. && " + git + "clone -q repo copy && " + git +
           "clone -q \"$M/repo\" \"$H/copy\" && cd copy && " + git + "checkout -q side",
       "cd repo && git fsck --full && t1=$(git rev-parse side^{tree}) && cd ../copy && "
       "git fsck --full && t2=$(git rev-parse HEAD^{tree}) && test \"$t1\" = \"$t2\" && "
       "echo same-tree && cat a && (cd \"$H/copy\" && git checkout -q side) && "
       "diff -r -x .git . \"$H/copy\" && echo same-bytes",
       "same-tree\none\nthree\nsame-bytes\n"},
      {"sed -i", "printf 'alpha\\nbeta\\n' > s && sed -i 's/beta/gamma/' s && sed -i '1d' s",
       "cat s", "gamma\n"},
      {"os.replace over an existing file",
       "printf old > p && printf new > p.tmp && "
       "/usr/bin/python3 -c 'import os; os.replace(\"p.tmp\", \"p\")'",
       "cat p; ls p.tmp 2>/dev/null || echo ' gone'", "new gone\n"},
      {"rsync -a twice, with a change between",
       "mkdir -p \"$H/src/d\" && printf x > \"$H/src/f\" && printf y > \"$H/src/d/g\" && "
       "rsync -a \"$H/src/\" dst/ && printf changed > \"$H/src/f\" && touch -d @1600000000 "
       "\"$H/src/f\" && rsync -a \"$H/src/\" dst/",
       "diff -r \"$H/src\" dst && cat dst/f && stat -c ' %Y' dst/f", "changed 1600000000\n"},
      {"rsync -a of a tree with symbolic links, again: nothing to do",
       "mkdir -p \"$H/links/d\" && printf x > \"$H/links/f\" && ln -s f \"$H/links/rel\" && "
       "ln -s /etc/hostname \"$H/links/abs\" && ln -s nowhere \"$H/links/d/dangling\" && "
       "rsync -a \"$H/links/\" lk/",
       "rsync -a -i \"$H/links/\" lk/ && stat -c '%A %N' lk/rel lk/d/dangling",
       "lrwxrwxrwx 'lk/rel' -> 'f'\nlrwxrwxrwx 'lk/d/dangling' -> 'nowhere'\n"},
      {"ln -sf over an existing link",
       "ln -s one l && ln -sf two l", "readlink l", "two\n"},
      {"mv over a file", "printf a > x && printf b > y && mv x y",
       "cat y; test ! -e x && echo ' x gone'", "a x gone\n"},
      {"mv of a directory tree into another directory",
       "mkdir -p t/u/v into && printf deep > t/u/v/f && ln -s u t/l && mv t into/ && mv into "
       "moved",
       "cat moved/t/u/v/f && readlink moved/t/l && test ! -e t && stat -c ' %h' moved", "deepu\n 3\n"},
      {"cp --backup over a file whose backup exists",
       "printf 1 > c && printf 2 > c~ && printf 3 > n && cp --backup=simple n c && printf 4 > n "
       "&& cp --backup=simple n c",
       "cat c c~", "43"},
      {"vim save with writebackup, no terminal",
       "printf 'first\\n' > v && vim -N -u NONE -i NONE -es -c 'set writebackup nobackup' "
       "-c 'normal Gosecond' -c wq v",
       "cat v; ls | grep -c '^v~$' || true", "first\nsecond\n0\n"},
  };
}

// All rows share one mount, each with its own pair of folders, r0 and h0 for the first. A row that
// fails is reported and the next still runs. The images are checked after unmounting, once every
// row has left its changes in them.
TEST(programs, save_by_rename_under_posix_rename) {
  temp_dir tmp;
  z5_mount m(tmp);
  m.options = {"-o", "posix_rename"};
  ASSERT_TRUE(m.start());
  std::vector<row> table = rows();
  for (size_t i = 0; i < table.size(); i++) {
    const row& w = table[i];
    scripted s{m.path("r" + std::to_string(i)), tmp.file("h" + std::to_string(i))};
    ASSERT_EQ(mkdir(s.m.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(s.h.c_str(), 0755), 0);
    std::string out;
    EXPECT_EQ(s.run(w.script, &out), 0) << w.name << ":\n" << out;
    std::string seen;
    EXPECT_EQ(s.run(w.check, &seen), 0) << w.name << ":\n" << seen;
    EXPECT_EQ(seen, w.want) << w.name;
    // The first row's script, not its check, prints the commit count through wc -l, so it is
    // sought in the script's output; that row must stay first in the table.
    if (i == 0) {
      EXPECT_NE(out.find("2\n"), std::string::npos) << "two commits on side:\n" << out;
    }
  }
  EXPECT_EQ(m.unmount(), 0);
  std::string out;
  EXPECT_EQ(shell(std::string(Z5FS_CHECK_BINARY) + " " + q(m.image1) + " " + q(m.image2), &out), 0)
      << out;
}

}  // namespace

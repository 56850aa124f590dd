// A folder of the test's own in the temporary folder ($TMPDIR, else /tmp): a unique name, so that two runs
// at once never share it, removed with all it holds when the object goes, whatever the test did in it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace testsupport {

class TempFolder {
public:
    // `what` names the folder for whoever finds it: "<what>.XXXXXX", made at once.
    explicit TempFolder(const std::string& what)
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (sanitized(what) + ".XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            ADD_FAILURE() << "cannot make a temporary folder like " << pattern;
        else
            path_ = pattern;
    }
    ~TempFolder()
    {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (std::filesystem::path(path_) / name).string(); }

private:
    // A parameterised test's name holds '/': one folder, not a folder within a folder.
    static std::string sanitized(std::string s)
    {
        for (char& c : s)
            c = c == '/' ? '-' : c;
        return s;
    }
    std::string path_;
};

}  // namespace testsupport

// SPDX-License-Identifier: GPL-3.0-or-later
#include "songfolderscan.h"

#include "uniquefd.h"

#include <QCoreApplication>
#include <QFile>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

struct DirCloser
{
    void operator()(DIR *dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

struct Entry
{
    std::string name;
    unsigned char type; // d_type: DT_UNKNOWN when the file system does not say
};

bool isRegularFileAt(int dirFd, const char *name)
{
    struct stat st;
    return ::fstatat(dirFd, name, &st, 0) == 0 && S_ISREG(st.st_mode);
}

bool isRegularFile(const QByteArray &path)
{
    struct stat st;
    return ::stat(path.constData(), &st) == 0 && S_ISREG(st.st_mode);
}

// The audio extensions a song may have, in the order songs of one name in one folder are
// reported: MP3 first, then MPEG-4 audio, Ogg, FLAC and WAV.
constexpr const char *kAudioExtensions[] = {".mp3", ".m4a", ".mp4",  ".m4b",  ".aac",
                                            ".ogg", ".oga", ".opus", ".flac", ".wav"};
constexpr int kNotAudio = -1;

// The rank of the name's extension (from its last ".", A-Z folded; nothing else is folded) in
// kAudioExtensions, or kNotAudio.
int audioExtensionRank(const std::string &name)
{
    const auto dot = name.rfind('.');
    if (dot == std::string::npos)
        return kNotAudio;
    std::string extension = name.substr(dot);
    for (char &c : extension)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    for (int rank = 0; rank < int(std::size(kAudioExtensions)); ++rank)
        if (extension == kAudioExtensions[rank])
            return rank;
    return kNotAudio;
}

std::string songNameOf(const std::string &fileName)
{
    std::size_t from = 0;
    while (from < fileName.size() && fileName[from] == '.')
        ++from;
    return fileName.substr(0, fileName.find('.', from));
}

class Walker
{
public:
    Walker(const QByteArray &chosenFolder, const std::function<void(SongEntry &&)> &onSong,
           const std::atomic<bool> *cancel)
        : m_chosenFolder(chosenFolder), m_onSong(onSong), m_cancel(cancel)
    {}

    // Walks the directory open at dirFd; returns 0, or the errno of a failure to list it.
    int walk(int dirFd, const QByteArray &dirPath)
    {
        struct stat st;
        if (::fstat(dirFd, &st) != 0)
            return errno;
        if (!m_visited.insert({st.st_dev, st.st_ino}).second)
            return 0;

        // Read the whole listing first, so only one directory stream is open at a time however
        // deep the tree goes; the order stays the file system's.
        std::vector<Entry> entries;
        {
            const int streamFd = ::dup(dirFd);
            if (streamFd < 0)
                return errno;
            UniqueDir dir(::fdopendir(streamFd));
            if (!dir) {
                const int reason = errno;
                ::close(streamFd);
                return reason;
            }
            for (;;) {
                errno = 0;
                const dirent *e = ::readdir(dir.get());
                if (!e) {
                    if (errno != 0)
                        return errno;
                    break;
                }
                if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
                    continue;
                entries.push_back({e->d_name, e->d_type});
            }
        }

        // Audio files of one song name in this folder are reported together where the first of
        // them stands, MP3 first, then in kAudioExtensions' order (walk order among equals).
        std::vector<int> rankOf(entries.size(), kNotAudio);
        std::map<std::string, std::vector<std::size_t>> audioBySong; // in walk order
        for (std::size_t i = 0; i < entries.size(); ++i) {
            rankOf[i] = audioExtensionRank(entries[i].name);
            if (rankOf[i] != kNotAudio)
                audioBySong[songNameOf(entries[i].name)].push_back(i);
        }

        for (std::size_t i = 0; i < entries.size(); ++i) {
            const Entry &entry = entries[i];
            if (cancelled())
                return 0;
            if (isDirectory(dirFd, entry)) {
                const UniqueFd child(
                    ::openat(dirFd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                if (child.get() < 0)
                    continue;
                // A subfolder that cannot be listed contributes nothing; the walk goes on.
                walk(child.get(), dirPath + QByteArray::fromStdString(entry.name) + '/');
                continue;
            }
            if (rankOf[i] == kNotAudio)
                continue;
            std::vector<std::size_t> &same = audioBySong[songNameOf(entry.name)];
            if (same.empty() || same.front() != i)
                continue; // reported with the first of its name
            std::erase_if(same, [&](std::size_t j) { return isDirectory(dirFd, entries[j]); });
            std::stable_sort(same.begin(), same.end(),
                             [&](std::size_t a, std::size_t b) { return rankOf[a] < rankOf[b]; });
            for (const std::size_t j : same) {
                if (cancelled())
                    return 0;
                consider(dirFd, dirPath, entries[j].name);
            }
            same.clear();
        }
        return 0;
    }

private:
    bool cancelled() const { return m_cancel && m_cancel->load(std::memory_order_relaxed); }

    static bool isDirectory(int dirFd, const Entry &entry)
    {
        if (entry.type == DT_DIR)
            return true;
        if (entry.type != DT_LNK && entry.type != DT_UNKNOWN)
            return false;
        struct stat st;
        return ::fstatat(dirFd, entry.name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
    }

    void consider(int dirFd, const QByteArray &dirPath, const std::string &fileName)
    {
        const std::string song = songNameOf(fileName);
        const std::string lyricsName = song + ".lrc";
        const QByteArray lyricsBytes = QByteArray::fromStdString(lyricsName);

        QByteArray lyricsPath;
        if (isRegularFileAt(dirFd, lyricsName.c_str()))
            lyricsPath = dirPath + lyricsBytes;
        else if (dirPath != m_chosenFolder && isRegularFile(m_chosenFolder + lyricsBytes))
            lyricsPath = m_chosenFolder + lyricsBytes;
        else
            return;

        m_onSong(SongEntry{QFile::decodeName(QByteArray::fromStdString(song)),
                           dirPath + QByteArray::fromStdString(fileName), lyricsPath});
    }

    const QByteArray m_chosenFolder;
    const std::function<void(SongEntry &&)> &m_onSong;
    const std::atomic<bool> *m_cancel;
    std::set<std::pair<dev_t, ino_t>> m_visited;
};

} // namespace

bool ScanSongFolder(const QByteArray &folder, const std::function<void(SongEntry &&)> &onSong,
                    const std::atomic<bool> *cancel, int *openError)
{
    const auto failed = [openError](int reason) {
        if (openError)
            *openError = reason;
        return false;
    };
    // An empty path must not become "/", the whole file system.
    if (folder.isEmpty() || folder.contains('\0'))
        return failed(ENOENT);
    QByteArray root = folder;
    if (!root.endsWith('/'))
        root += '/';
    const UniqueFd rootFd(::open(root.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (rootFd.get() < 0)
        return failed(errno);
    if (const int reason = Walker(root, onSong, cancel).walk(rootFd.get(), root))
        return failed(reason);
    return true;
}

QString folderOpenError(const QByteArray &folder, int errorNumber)
{
    return QCoreApplication::translate("SongScanJob", "Cannot open the folder \"%1\": %2.")
        .arg(QFile::decodeName(folder), qt_error_string(errorNumber));
}

<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>About</name>
    <message>
        <source>Licence: GPL-3.0-or-later. lineplay is free software: you may share and change it under the terms of the GNU General Public License, version 3 or any later version, as published by the Free Software Foundation. It comes with no warranty.</source>
        <translation>许可证：GPL-3.0-or-later。lineplay 是自由软件：你可以依照自由软件基金会发布的 GNU 通用公共许可证第 3 版或任何更新的版本分享和修改它。它不提供任何担保。</translation>
    </message>
    <message>
        <source>It links Rubber Band and FFTW (GPL-2.0-or-later) and other libraries under their own licences: Qt, mpg123, FFmpeg, the PulseAudio client library, uchardet, SQLite, libsndfile, OpenCC and LAME.</source>
        <translation>它链接了 Rubber Band 和 FFTW（GPL-2.0-or-later）以及其他遵循各自许可证的库：Qt、mpg123、FFmpeg、PulseAudio 客户端库、uchardet、SQLite、libsndfile、OpenCC 和 LAME。</translation>
    </message>
</context>
<context>
    <name>AnkiExport</name>
    <message>
        <source>The line “%1” of “%2” has no audio between its bounds.</source>
        <translation>“%2”中的句子“%1”在其起止时间之间没有音频。</translation>
    </message>
    <message>
        <source>Cannot read the song “%1” (%2): %3</source>
        <translation>无法读取歌曲“%1”（%2）：%3</translation>
    </message>
    <message>
        <source>The line “%1” ends after the end of the song “%2” (%3).</source>
        <translation>句子“%1”结束于歌曲“%2”（%3）的结尾之后。</translation>
    </message>
    <message>
        <source>Cannot export to %1: %2</source>
        <translation>无法导出到 %1：%2</translation>
    </message>
    <message>
        <source>no lines are chosen.</source>
        <translation>没有选择任何句子。</translation>
    </message>
</context>
<context>
    <name>CompareView</name>
    <message>
        <source>%1 s</source>
        <translation>%1 秒</translation>
    </message>
    <message>
        <source>pitch, semitones from the voice&apos;s median (12 at the edges)</source>
        <translation>音高：相对本人中位音高的半音数（上下边缘为 12 个半音）</translation>
    </message>
    <message>
        <source>word stamps</source>
        <translation>词时间戳</translation>
    </message>
    <message>
        <source>moments aligned</source>
        <translation>对齐的时刻</translation>
    </message>
    <message>
        <source>The original line and your take</source>
        <translation>原句与你的录音</translation>
    </message>
    <message>
        <source>Original</source>
        <translation>原句</translation>
    </message>
    <message>
        <source>Your take</source>
        <translation>你的录音</translation>
    </message>
    <message>
        <source>Your take %1 s, the original %2 s (%3%); pitch contour correlation %4; covers %5% of the original&apos;s voiced time.</source>
        <translation>你的录音 %1 秒，原句 %2 秒（%3%）；音高曲线相关系数 %4；覆盖原句有声部分的 %5%。</translation>
    </message>
</context>
<context>
    <name>DictationCheck</name>
    <message>
        <source>This line has no words to check</source>
        <translation>这一行没有可检查的词</translation>
    </message>
    <message>
        <source>%1 of %2 words right</source>
        <translation>%2 个词中对了 %1 个</translation>
    </message>
    <message>
        <source>, %1 with a wrong accent</source>
        <translation>，%1 个仅重音符号有误</translation>
    </message>
    <message>
        <source>, %1 extra</source>
        <translation>，多写了 %1 个</translation>
    </message>
</context>
<context>
    <name>DictationPanel</name>
    <message>
        <source>Hint</source>
        <translation>提示</translation>
    </message>
    <message>
        <source>Answer</source>
        <translation>答案</translation>
    </message>
    <message>
        <source>While typing, show the lines of the same time (the translation)</source>
        <translation>输入时显示同一时间的行（译文）</translation>
    </message>
    <message>
        <source>Type what you hear, then Enter</source>
        <translation>写下你听到的内容，然后按回车</translation>
    </message>
</context>
<context>
    <name>DictationView</name>
    <message>
        <source>Checked line</source>
        <translation>已检查的歌词行</translation>
    </message>
</context>
<context>
    <name>EchoDetector</name>
    <message>
        <source>The recording holds the song&apos;s sound: use headphones.</source>
        <translation>录音里有歌曲本身的声音：请使用耳机。</translation>
    </message>
</context>
<context>
    <name>HanVariantFolder</name>
    <message>
        <source>Traditional and simplified Chinese are compared as written: cannot load OpenCC&apos;s configuration &quot;%1&quot;: %2</source>
        <translation>繁体与简体中文将按原样比较：无法加载 OpenCC 配置“%1”：%2</translation>
    </message>
    <message>
        <source>no such file (Debian installs it with libopencc-data)</source>
        <translation>文件不存在（Debian 的 libopencc-data 软件包提供此文件）</translation>
    </message>
    <message>
        <source>unknown error</source>
        <translation>未知错误</translation>
    </message>
</context>
<context>
    <name>LinePlayer</name>
    <message>
        <source>Playing... %1/%2</source>
        <translation>Playing... %1/%2</translation>
    </message>
    <message>
        <source>Pause %1 s</source>
        <translation>停顿 %1 秒</translation>
    </message>
    <message>
        <source>Stopped during the pause.</source>
        <translation>已在停顿中停止。</translation>
    </message>
    <message>
        <source>Recording…</source>
        <translation>正在录音…</translation>
    </message>
    <message>
        <source>Playing the take...</source>
        <translation>正在播放录音...</translation>
    </message>
    <message>
        <source>No microphone was found.</source>
        <translation>没有找到麦克风。</translation>
    </message>
    <message>
        <source>The take %1 cannot be read.</source>
        <translation>无法读取录音 %1。</translation>
    </message>
</context>
<context>
    <name>Lyrics</name>
    <message>
        <source>The lyrics have more than 100,000 lines or 16,000,000 characters: so many could not be shown without holding up the window</source>
        <translation>歌词超过 100,000 行或 16,000,000 个字符：这么多内容无法在不卡住窗口的情况下显示</translation>
    </message>
    <message>
        <source>The file is larger than 16 MiB: lyrics that long could not be shown without holding up the window</source>
        <translation>文件大于 16 MiB：这么长的歌词无法在不卡住窗口的情况下显示</translation>
    </message>
    <message>
        <source>1 line without a time was skipped.</source>
        <translation>跳过了 1 行没有时间的歌词。</translation>
    </message>
    <message>
        <source>%1 lines without a time were skipped.</source>
        <translation>跳过了 %1 行没有时间的歌词。</translation>
    </message>
</context>
<context>
    <name>OpenDialog</name>
    <message>
        <source>Folder</source>
        <translation>文件夹</translation>
    </message>
    <message>
        <source>File</source>
        <translation>文件</translation>
    </message>
    <message>
        <source>%1 File</source>
        <translation>%1 文件</translation>
    </message>
</context>
<context>
    <name>PracticeBar</name>
    <message>
        <source>×</source>
        <translation>×</translation>
    </message>
    <message>
        <source>How many times each line plays</source>
        <translation>每句播放的次数</translation>
    </message>
    <message>
        <source>Silence after each play, to repeat the line</source>
        <translation>每次播放后的静音，用来跟读这一句</translation>
    </message>
    <message>
        <source>× line</source>
        <translation>× 句长</translation>
    </message>
    <message>
        <source>s</source>
        <translation>秒</translation>
    </message>
    <message>
        <source>The pause as a multiple of the line&apos;s length, or in seconds</source>
        <translation>停顿为句长的倍数，或以秒计</translation>
    </message>
    <message>
        <source>Play on</source>
        <translation>连续播放</translation>
    </message>
    <message>
        <source>After a line, go on with the next one, to the end of the song</source>
        <translation>一句之后接着播放下一句，直到歌曲结束</translation>
    </message>
    <message>
        <source>Speed: slower or faster, at the same pitch</source>
        <translation>速度：放慢或加快，音调不变</translation>
    </message>
    <message>
        <source>Snap</source>
        <translation>对齐</translation>
    </message>
    <message>
        <source>Snap to pauses: start and end each line at the quietest point near its time</source>
        <translation>对齐到停顿：每句在其时间附近最安静处开始和结束</translation>
    </message>
    <message>
        <source>Blind</source>
        <translation>盲听</translation>
    </message>
    <message>
        <source>Hide the words: listen first, read later</source>
        <translation>隐藏歌词：先听，后看</translation>
    </message>
    <message>
        <source>Record me</source>
        <translation>录下我</translation>
    </message>
    <message>
        <source>Record yourself in the pause after each play, and compare</source>
        <translation>在每次播放后的停顿中录下自己的跟读，并与原句比较</translation>
    </message>
    <message>
        <source>Dictation</source>
        <translation>听写</translation>
    </message>
    <message>
        <source>Dictation: hear a line, type it in the box under the lyrics; Enter checks it.
Enter on an empty box, Down / Up: play the line, the next / previous one
F5: hear the line again, keeping what is typed
A click on a marked word plays that word</source>
        <translation>听写：听一句，在歌词下方的框中输入；回车检查。
框为空时回车、下 / 上：播放这一句、下一句 / 上一句
F5：再听一遍这一句，保留已输入的内容
点击标出的词：播放该词</translation>
    </message>
    <message>
        <source>Stop</source>
        <translation>停止</translation>
    </message>
    <message>
        <source>Stop the line or the pause (Escape)</source>
        <translation>停止当前句或停顿（Esc）</translation>
    </message>
    <message>
        <source>Keys</source>
        <translation>按键</translation>
    </message>
    <message>
        <source>Plays</source>
        <translation>次数</translation>
    </message>
    <message>
        <source>Pause</source>
        <translation>停顿</translation>
    </message>
    <message>
        <source>In the lyrics or the song list:
Space: play the caret&apos;s line; while it plays, stop it
Enter: play the caret&apos;s line
Down / Up: play the next / previous line (in the list: choose the song)
Escape: stop
Shift+Space, Shift+Enter: type in the lyrics</source>
        <translation>在歌词或歌曲列表中：
空格：播放光标所在的句子；播放时按下则停止
回车：播放光标所在的句子
下 / 上：播放下一句 / 上一句（在列表中：选择歌曲）
Esc：停止
Shift+空格、Shift+回车：在歌词中输入</translation>
    </message>
    <message>
        <source>Review (%1)…</source>
        <translation>复习（%1）…</translation>
    </message>
    <message>
        <source>Review the lines due, over every song (Ctrl+R)</source>
        <translation>复习所有歌曲中到期的句子（Ctrl+R）</translation>
    </message>
    <message>
        <source>Review…</source>
        <translation>复习…</translation>
    </message>
    <message>
        <source>No line is due now.</source>
        <translation>现在没有到期的句子。</translation>
    </message>
    <message>
        <source>1 line is due now.</source>
        <translation>现在有 1 句到期。</translation>
    </message>
    <message>
        <source>%1 lines are due now.</source>
        <translation>现在有 %1 句到期。</translation>
    </message>
</context>
<context>
    <name>PracticeSession</name>
    <message>
        <source>starts %1 s, snapped from %2 s</source>
        <translation>从 %1 秒开始，由 %2 秒对齐而来</translation>
    </message>
</context>
<context>
    <name>PracticeStore</name>
    <message>
        <source>The practice settings cannot be saved in %1; they last until lineplay closes.</source>
        <translation>练习设置无法保存到 %1；在 lineplay 关闭前仍然有效。</translation>
    </message>
</context>
<context>
    <name>PulseSoundInput</name>
    <message>
        <source>The microphone was opened twice.</source>
        <translation>麦克风被打开了两次。</translation>
    </message>
    <message>
        <source>The sound server cannot record %1 channels at %2 Hz.</source>
        <translation>声音服务器无法以 %2 Hz 录制 %1 个声道。</translation>
    </message>
    <message>
        <source>No microphone was found.</source>
        <translation>没有找到麦克风。</translation>
    </message>
    <message>
        <source>The microphone is not open.</source>
        <translation>麦克风没有打开。</translation>
    </message>
    <message>
        <source>The take would start before the microphone was recording.</source>
        <translation>录音会在麦克风开始录制之前开始。</translation>
    </message>
    <message>
        <source>The microphone went away.</source>
        <translation>麦克风已断开。</translation>
    </message>
    <message>
        <source>The sound server refused to record: %1.</source>
        <translation>声音服务器拒绝录音：%1。</translation>
    </message>
</context>
<context>
    <name>RecordPanel</name>
    <message>
        <source>The microphone&apos;s level while you are recorded</source>
        <translation>录音时麦克风的音量</translation>
    </message>
    <message>
        <source>Microphone level</source>
        <translation>麦克风音量</translation>
    </message>
    <message>
        <source>Then: go on</source>
        <translation>然后：继续</translation>
    </message>
    <message>
        <source>Then: hear the take</source>
        <translation>然后：听录音</translation>
    </message>
    <message>
        <source>Then: the line, the take</source>
        <translation>然后：原句，再听录音</translation>
    </message>
    <message>
        <source>What follows each take (F2 plays the caret&apos;s line&apos;s last take)</source>
        <translation>每次录音之后做什么（F2 播放光标所在句子的最近一次录音）</translation>
    </message>
    <message>
        <source>Forget takes</source>
        <translation>删除录音</translation>
    </message>
    <message>
        <source>Delete every take kept</source>
        <translation>删除保存的所有录音</translation>
    </message>
    <message>
        <source>Mic</source>
        <translation>麦克风</translation>
    </message>
    <message>
        <source>Line %1</source>
        <translation>第 %1 句</translation>
    </message>
    <message>
        <source>No take of this line yet.</source>
        <translation>这一句还没有录音。</translation>
    </message>
    <message>
        <source>Delete every take kept in %1?</source>
        <translation>删除保存在 %1 中的所有录音吗？</translation>
    </message>
    <message>
        <source>The takes were forgotten.</source>
        <translation>录音已删除。</translation>
    </message>
</context>
<context>
    <name>ReviewActions</name>
    <message>
        <source>
Ctrl+H: mark the caret&apos;s line hard, or not hard
Ctrl+R: review the due lines</source>
        <translation>
Ctrl+H：把光标所在的行标为难句，或取消
Ctrl+R：复习到期的句子</translation>
    </message>
    <message>
        <source>Not hard</source>
        <translation>取消难句</translation>
    </message>
    <message>
        <source>Mark as hard</source>
        <translation>标为难句</translation>
    </message>
    <message>
        <source>Review…</source>
        <translation>复习…</translation>
    </message>
    <message>
        <source>“%1” cannot be played: its song has no lyrics file beside it.</source>
        <translation>“%1”无法播放：歌曲旁边没有歌词文件。</translation>
    </message>
    <message>
        <source>“%1” is no longer in its song&apos;s lyrics.</source>
        <translation>“%1”已不在歌曲的歌词里。</translation>
    </message>
</context>
<context>
    <name>ReviewDialog</name>
    <message>
        <source>Drill</source>
        <translation>练习</translation>
    </message>
    <message>
        <source>Export to Anki…</source>
        <translation>导出到 Anki…</translation>
    </message>
    <message>
        <source>Review</source>
        <translation>复习</translation>
    </message>
    <message>
        <source>Song</source>
        <translation>歌曲</translation>
    </message>
    <message>
        <source>Text</source>
        <translation>文本</translation>
    </message>
    <message>
        <source>Due</source>
        <translation>到期</translation>
    </message>
    <message>
        <source>Again</source>
        <translation>重来</translation>
    </message>
    <message>
        <source>Hard</source>
        <translation>困难</translation>
    </message>
    <message>
        <source>Good</source>
        <translation>良好</translation>
    </message>
    <message>
        <source>Easy</source>
        <translation>简单</translation>
    </message>
    <message>
        <source>Key %1</source>
        <translation>按键 %1</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>关闭</translation>
    </message>
    <message>
        <source>The hard lines could not be read: %1</source>
        <translation>无法读取难句：%1</translation>
    </message>
    <message>
        <source>There are no hard lines to export.</source>
        <translation>没有可导出的难句。</translation>
    </message>
    <message>
        <source>overdue</source>
        <translation>已过期</translation>
    </message>
    <message>
        <source>now</source>
        <translation>现在</translation>
    </message>
    <message>
        <source>%1 min</source>
        <translation>%1 分钟</translation>
    </message>
    <message>
        <source>%1 h</source>
        <translation>%1 小时</translation>
    </message>
    <message>
        <source>%1 d</source>
        <translation>%1 天</translation>
    </message>
    <message>
        <source>The song is no longer at %1.</source>
        <translation>歌曲已不在 %1。</translation>
    </message>
    <message>
        <source>No lines are due.</source>
        <translation>没有到期的句子。</translation>
    </message>
    <message>
        <source>Select lines and press Drill, or Drill them all.</source>
        <translation>选择句子后按“练习”，或直接练习全部。</translation>
    </message>
    <message>
        <source>Now: “%1” from “%2”</source>
        <translation>当前：“%2”中的“%1”</translation>
    </message>
    <message>
        <source>Export to Anki</source>
        <translation>导出到 Anki</translation>
    </message>
    <message>
        <source>Anki packages (*.apkg)</source>
        <translation>Anki 卡包 (*.apkg)</translation>
    </message>
    <message>
        <source>Reading the hard lines…</source>
        <translation>正在读取难句…</translation>
    </message>
    <message>
        <source>Exporting 1 line…</source>
        <translation>正在导出 1 句…</translation>
    </message>
    <message>
        <source>Exporting %1 lines…</source>
        <translation>正在导出 %1 句…</translation>
    </message>
</context>
<context>
    <name>ReviewQueue</name>
    <message>
        <source>Cannot read the song “%1” (%2): %3</source>
        <translation>无法读取歌曲“%1”（%2）：%3</translation>
    </message>
    <message>
        <source>The lines due for review could not be read: %1</source>
        <translation>无法读取到期复习的句子：%1</translation>
    </message>
    <message>
        <source>Skipped “%1”: the song “%2” is no longer at %3.</source>
        <translation>已跳过“%1”：歌曲“%2”已不在 %3。</translation>
    </message>
    <message>
        <source>No lines are due.</source>
        <translation>没有到期的句子。</translation>
    </message>
    <message>
        <source>There are no lines to export.</source>
        <translation>没有可导出的句子。</translation>
    </message>
    <message>
        <source>Export failed: %1</source>
        <translation>导出失败：%1</translation>
    </message>
    <message>
        <source>1 line exported to %1.</source>
        <translation>已导出 1 句到 %1。</translation>
    </message>
    <message>
        <source>%1 lines exported to %2.</source>
        <translation>已导出 %1 句到 %2。</translation>
    </message>
</context>
<context>
    <name>SongScanJob</name>
    <message>
        <source>Cannot tell which folder &quot;%1&quot; is: %2 folders have names that are not valid UTF-8 and read the same.</source>
        <translation>无法确定是哪个文件夹“%1”：有 %2 个文件夹的名称不是有效的 UTF-8，读起来相同。</translation>
    </message>
    <message>
        <source>Cannot open the folder &quot;%1&quot;: %2.</source>
        <translation>无法打开文件夹“%1”：%2。</translation>
    </message>
</context>
<context>
    <name>Startup</name>
    <message>
        <source>Give at most one folder or lyrics file.</source>
        <translation>最多给出一个文件夹或歌词文件。</translation>
    </message>
    <message>
        <source>Plays a song one lyrics line at a time, for listening, dictation and shadowing.</source>
        <translation>按歌词逐句播放歌曲，用于听力、听写和跟读练习。</translation>
    </message>
    <message>
        <source>Cannot open %1: %2</source>
        <translation>无法打开 %1：%2</translation>
    </message>
    <message>
        <source>A folder, or a lyrics file (.lrc) in one: lists that folder&apos;s songs as &quot;open&quot; does.</source>
        <translation>一个文件夹，或其中的一个歌词文件（.lrc）：像“open”一样列出该文件夹中的歌曲。</translation>
    </message>
</context>
<context>
    <name>TakeComparer</name>
    <message>
        <source>Nothing was heard.</source>
        <translation>没有听到声音。</translation>
    </message>
</context>
<context>
    <name>TakeStore</name>
    <message>
        <source>FLAC cannot hold %1 channels at %2 Hz</source>
        <translation>FLAC 无法保存 %2 Hz 的 %1 个声道</translation>
    </message>
    <message>
        <source>the folder cannot be made</source>
        <translation>无法创建文件夹</translation>
    </message>
    <message>
        <source>The takes cannot be kept in %1: %2.</source>
        <translation>录音无法保存到 %1：%2。</translation>
    </message>
    <message>
        <source>The take %1 cannot be read.</source>
        <translation>无法读取录音 %1。</translation>
    </message>
    <message>
        <source>Some takes in %1 cannot be deleted.</source>
        <translation>%1 中的部分录音无法删除。</translation>
    </message>
</context>
<context>
    <name>WindowShortcuts</name>
    <message>
        <source>In the whole window:
Ctrl+O: open a lyrics file
Ctrl+Plus / Ctrl+Minus / Ctrl+0: larger / smaller / usual lyrics
F1: these keys
Ctrl+Q: quit</source>
        <translation>在整个窗口中：
Ctrl+O：打开歌词文件
Ctrl+加号 / Ctrl+减号 / Ctrl+0：放大 / 缩小 / 还原歌词
F1：这些按键
Ctrl+Q：退出</translation>
    </message>
    <message>
        <source>lineplay keys</source>
        <translation>lineplay 按键</translation>
    </message>
    <message>
        <source>About lineplay</source>
        <translation>关于 lineplay</translation>
    </message>
</context>
</TS>

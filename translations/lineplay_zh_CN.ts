<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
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
</TS>

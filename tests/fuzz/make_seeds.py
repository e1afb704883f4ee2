#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target under corpus/<target>/ from valid documents.

Regression inputs (files named crash-*, leak-*, timeout-*, oom-*) live beside the seeds and
are not touched. Run again after changing a seed below; the files are committed.
"""
import io
import json
import os
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def policy_seeds():
    rules = {"critical": "auto", "recommended": "manual", "install": "NA"}

    def patch(library, uid, **extra):
        p = {"libraryName": library, "uid": uid, "patchType": "patch", "version": "1.0", "impact": "important",
             "title": "Title " + uid, "libraryPatchId": "L-" + uid, "releaseDate": "2024-01-02"}
        p.update(extra)
        return p

    full = {
        "overrides": {"p1": "Approve", "p2": "REJECT", "p3": "manual"},
        "products": [
            {"productUid": "prod-1", "vendorName": "Adobe", "productName": "Reader",
             "libraryProductId": "Kelto.Adobe.Reader", "rules": rules, "availableForThisRing": [1, 12, 40],
             "patches": [patch("opswat", "p1", versionLinkId=12, signatures=["ABC"]),
                         patch("CATALOG", "c1", patchType="installer", architecture="x64", backgroundPatching=True),
                         patch("winget", "w1", patchType="installer", impact="optional")]},
            {"productUid": "prod-2", "vendorName": "Microsoft Corporation", "productName": "Office",
             "libraryProductId": "Kelto.Microsoft.Office", "rules": {"critical": "manual", "recommended": "auto",
                                                                     "install": "auto"},
             "patches": [patch("opswat", "p2", architecture="arm64"), patch("opswat", "p3", patchType="installer")]},
        ],
    }
    write("software_policy", "full.json", json.dumps(full, indent=1))
    write("software_policy", "products_object.json",
          json.dumps({"products": {"a": {"productUid": "bare", "rules": rules, "patches": []}}}))
    write("software_policy", "overrides_only.json", json.dumps({"overrides": {"x": "pending"}, "products": []}))


def config_seeds():
    write("policy_config", "all_switches.json", json.dumps({
        "updateSchedule": {"forceTerminateProducts": True},
        "engines": {"winget": {"updateIfCurrentVersionUnknown": True}},
        "ringSettings": {"enabled": False}}))
    write("policy_config", "nulls.json", '{"updateSchedule": null, "engines": {"winget": null}, "ringSettings": 3}')
    write("os_patching_config", "overrides.json", json.dumps({"config": {
        "controlPatchManagement": {"updateConfig": {"securityUpdateCritical": "APPROVE",
                                                    "securityUpdateUnassigned": "pending"}},
        "patchOverrideList": [
            {"id": "KB1", "action": "reject", "location": "l1", "name": "n1", "type": "t1"},
            {"id": "KB2", "action": "Manual", "location": "", "name": "", "type": ""}]}}))
    write("os_patching_config", "statuses_only.json", json.dumps({"config": {
        "controlPatchManagement": {"updateConfig": {"securityUpdateCritical": "manual",
                                                    "securityUpdateUnassigned": "rejected"}}}}))


def registry_seeds():
    write("registry_file", "all_types.json", json.dumps({
        "SOFTWARE\\Kelto": {"Version": "1.2", "Count": 3},
        "SOFTWARE\\WOW6432Node\\KeltoRMM\\Agent": {
            "Host": "agent.example", "DivisionId": "d-1",
            "Path": {"type": "REG_EXPAND_SZ", "data": "%ProgramFiles%\\Kelto"},
            "Names": {"type": "REG_MULTI_SZ", "data": ["a", "b"]},
            "Big": {"type": "REG_QWORD", "data": 18446744073709551615},
            "Blob": {"type": "REG_BINARY", "data": "00ff10"},
            "Flag": {"type": "REG_DWORD", "data": 1},
            "Nothing": {"type": "REG_NONE"}},
        "\\Software\\Microsoft\\Office\\ClickToRun\\Configuration\\": {"VersionToReport": "16.0.1"},
    }, indent=1))
    write("registry_file", "empty.json", "")
    write("registry_file", "wide.json", json.dumps({"Software\\Ünïcode": {"Wert": "größe", "ÄÖÜ": "x" * 600}},
                                                   ensure_ascii=False))


def zip_seeds():
    def archive(entries, compression):
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w", compression) as z:
            for name, data in entries:
                info = zipfile.ZipInfo(name, date_time=(2024, 1, 2, 3, 4, 6))
                info.compress_type = compression
                z.writestr(info, data)
        return buffer.getvalue()

    entries = [("manifests/Windows/a/Adobe/Reader/24.1/Adobe.Reader.Final.json", '{"version": "24.1"}'),
               ("index.csv", "id,version\nAdobe.Reader,24.1\n"), ("empty/", "")]
    write("zip_archive", "stored.zip", archive(entries, zipfile.ZIP_STORED))
    write("zip_archive", "deflated.zip", archive(entries + [("big.txt", "abc" * 2000)], zipfile.ZIP_DEFLATED))


def url_seeds():
    urls = ["https://dl.example.com/files/setup-1.2.exe?token=abc#frag",
            "https://ardownload2.adobe.com/pub/reader/index.php",
            "https://download.calibre-ebook.com/dist/win64",
            "https://query.prod.cms.rt.microsoft.com/cms/api/am/binary/RE4",
            "https://code.visualstudio.com/sha/download?build=stable&os=darwin-universal",
            "https://example.com/latest-dmg", "https://example.com/a/b/", "file:///", "C:\\temp\\x.msi", ""]
    for i, url in enumerate(urls):
        write("url_file_name", "url%02d.txt" % i, url)


def json_utils_seeds():
    write("json_utils", "members.json", json.dumps({"text": "a", "int": -5, "big": 4294967297, "huge": 18446744073709551615,
                                                    "float": 1.5, "flag": True, "none": None, "list": [1], "obj": {}}))
    write("json_utils", "array.json", json.dumps([{"id": 7}, {"id": "7"}, 3]))


if __name__ == "__main__":
    policy_seeds()
    config_seeds()
    registry_seeds()
    zip_seeds()
    url_seeds()
    json_utils_seeds()

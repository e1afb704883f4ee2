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


def cachenode_seeds():
    node = {"nodeId": 3, "dnsHostName": "cache-1.example.lan", "ipAddresses": ["10.0.0.5", "fd00::5"],
            "priority": 2, "publicKey": "q0Z1mJ3v5dPbYwR6y8jU2tE4aS7xN9cK1hL0oIeVfGs=", "maxUploadBandwidth": 512}
    second = {"nodeId": 1.0, "dnsHostName": "cache-0.example.lan", "priority": 1, "publicKey": None}
    write("cachenode_config", "two_nodes.json", json.dumps({"config": {"cacheServers": [node, second]}}))
    write("cachenode_config", "none.json", json.dumps({"config": {"cacheServers": []}}))
    write("cachenode_config", "no_config.json", json.dumps({"result": "ok"}))


def http_headers_seeds():
    write("http_headers", "redirected.txt",
          "https://dl.example.com/files/setup.exe?x=1\n"
          "HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Disposition: attachment; filename=old.exe\r\n\r\n"
          "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
          "Content-Disposition: attachment; filename=\"setup 1.2.msi\"; size=15\r\n\r\n")
    write("http_headers", "traversal.txt",
          "https://dl.example.com/a/\nHTTP/2 200\r\ncontent-disposition: inline; filename='../../evil.exe'\r\n\r\n")
    write("http_headers", "url_only.txt", "https://dl.example.com/pub/CON")


def office365_seeds():
    write("office365_registry", "time.txt", "13344473600000")
    write("office365_registry", "time_signed.txt", "  -1000xyz")
    write("office365_registry", "requested.txt", "16.0.17328.20162_16.0.17425.20176")
    write("office365_registry", "requested_bad.txt", "16.0.1_16.0.2_16.0.3")


def winget_seeds():
    def product(id, installed, available, arch="x64", scope="machine", **extra):
        p = {"id": id, "installedVersion": installed, "availableVersion": available, "arch": arch, "scope": scope}
        p.update(extra)
        return p

    write("winget_responses", "list.json", json.dumps({"logPath": "C:\\Temp\\winget.log", "products": [
        product("Mozilla.Firefox", "128.0", "128.1"), product("Mozilla.Firefox", "127.0", "", arch="x86", scope="user"),
        product("Git.Git", "2.45", "")]}))
    write("winget_responses", "upgrade.json", json.dumps({"products": [
        {"id": "A"}, {"id": "B", "error": {"code": -1978335135, "message": "reboot"}}, {"error": {"code": 1}}]}))
    write("winget_responses", "error.json", json.dumps({"error": {"code": 12, "message": "proxy https://u:p@proxy.lan:8080"}}))


def keltowpm_seeds():
    scan = {"patch_scan_report": {"patch_list": [
        {"identifier": "KB-1", "product": "Acrobat Reader", "name": "Reader 24.1", "severity": "Important",
         "status": "approved", "needsSerialization": True, "downloadSize": "1234", "rebootExpectation": "ALWAYS",
         "publishDate": "2024-01-02", "type": "security", "cveNumbers": "CVE-2024-1", "description": "d",
         "errorCodes": [{"code": "-5", "key": "K", "message": "M"}]},
        {"identifier": "KB-2", "product": ".NET Runtime 8", "status": "manual"},
        {"identifier": "KB-3", "product": None, "status": "approved"}]}}
    write("keltowpm_reports", "scan.json", json.dumps(scan, indent=1))
    write("keltowpm_reports", "apply.json", json.dumps({"patch_apply_report": {"patch_list": [
        {"identifier": "wpm-1", "status": "installed", "rebootExpectation": "NEVER"},
        {"identifier": "wpm-2", "status": "failed", "errorCodes": [{"code": "x"}, {}]},
        {"identifier": "other", "status": "installed"}]}}, indent=1))
    write("keltowpm_reports", "empty_list.json", json.dumps({"patch_list": None}))


if __name__ == "__main__":
    policy_seeds()
    config_seeds()
    registry_seeds()
    zip_seeds()
    url_seeds()
    json_utils_seeds()
    cachenode_seeds()
    http_headers_seeds()
    office365_seeds()
    winget_seeds()
    keltowpm_seeds()
